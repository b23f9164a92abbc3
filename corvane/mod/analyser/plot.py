"""Stand-in for the analyser's plot renderer: the run's unit net value
against the benchmark's."""
import pandas as pd

from corvane.mod.loomtide.utils.plot_fonts import fallback_families


def _curve(table):
    if isinstance(table, pd.DataFrame) and "unit_net_value" in table.columns and len(table):
        return table["unit_net_value"]
    return None


def plot_result(result_dict, show_windows=True, savefile=None):
    """Draws the strategy's and the benchmark's unit net value; saves a PNG
    to ``savefile`` when it is set and opens a window only when
    ``show_windows`` is true. Without a window no interactive backend is
    touched. Tables without values give an empty chart."""
    if show_windows:
        import matplotlib.pyplot as plt
        fig = plt.figure(figsize=(12, 6))
    else:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
        fig = Figure(figsize=(12, 6))
        FigureCanvasAgg(fig)
    ax = fig.add_subplot(1, 1, 1)
    summary = result_dict.get("summary", {})
    # The strategy's name may be Chinese: the CJK font backs the user's fonts.
    ax.set_title(str(summary.get("strategy_name", "")), fontfamily=fallback_families())
    for key, label in (("portfolio", "strategy"), ("benchmark_portfolio", "benchmark")):
        curve = _curve(result_dict.get(key))
        if curve is not None:
            ax.plot(curve.index, curve.values, label=label)
    if ax.lines:
        ax.legend(loc="best")
    ax.grid(True)
    if savefile:
        fig.savefig(savefile, format="png")
    if show_windows:
        plt.show()
    else:
        fig.clear()
