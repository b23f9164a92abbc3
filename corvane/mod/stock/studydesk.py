"""Stand-in for the package's stock research functions."""


def get_price_stock(securities, start_date=None, end_date="20180101", fre_step="1d", fields=None,
                    skip_paused=False, fq="pre", bar_count=0, is_panel=False):
    """Daily bars of one code or a list of codes, from the research price
    function: {code: DataFrame indexed by bar timestamps, one column per
    field}, one entry per requested code."""
    from corvane.mod.loomtide.research.studydesk import get_price
    codes = [securities] if isinstance(securities, str) else list(securities)
    return {code: get_price(code, start_date=start_date, end_date=end_date, fre_step=fre_step, fields=fields,
                            skip_paused=skip_paused, fq=fq, bar_count=bar_count, is_panel=is_panel)
            for code in codes}
