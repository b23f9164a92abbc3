// corvane.mod.stock.utils.const: market constants, the column lists of each
// instrument kind's bar and tick data, and the stock POSITION_EFFECT.
#include "cv/cv.hpp"

#include <initializer_list>

namespace py = pybind11;

namespace {

// A fresh list per name: lists that hold the same names must stay separate
// objects, so changing one never changes another.
py::list names(std::initializer_list<const char*> items) {
    py::list out(0);
    for (const char* s : items) out.append(py::str(s));
    return out;
}

}  // namespace

CV_MODULE(const, m) {
    // First, so that a framework without the enumeration base leaves no
    // half-made module behind.
    py::object custom_enum = cv::import_from("ltengine.const", "CustomEnum");
    m.attr("CustomEnum") = custom_enum;

    m.attr("FUTURES_INDEX_SYMBOL") = names({});
    m.attr("FUTURES_DAILY_FIELDS") = names({
        "trade_date", "open", "high", "low", "close", "high_limit", "low_limit", "volume", "turnover", "change",
        "change1", "quote_rate", "open_interest", "avg_price", "settle", "prev_settle", "pos_change", "amp_rate",
        "prev_close", "main_contract", "buy_margin", "sell_margin", "flat_fee", "float_fee", "float_today",
        "d1_buy_margin", "d1_sell_margin", "d2_buy_margin", "d2_sell_margin", "d3_buy_margin", "d3_sell_margin",
    });
    m.attr("FUTURES_MINUTE_FIELDS") = names({
        "trade_date", "open", "high", "low", "close", "volume", "turnover", "out_size", "in_size", "deal_cnt",
        "open_interest",
    });
    m.attr("STOCK_DAILY_FIELDS") = names({
        "trade_date", "open", "high", "low", "close", "volume", "is_paused", "high_limit", "low_limit",
        "quote_rate", "turnover_rate", "amp_rate", "factor", "avg_price", "prev_close", "turnover", "is_st",
    });
    m.attr("STOCK_MINUTE_FIELDS") = names({
        "trade_date", "open", "high", "low", "close", "volume", "turnover", "turnover_rate", "factor", "is_paused",
    });
    m.attr("STOCK_TICK_FIELDS") = names({
        "trade_date", "latest", "volume", "turnover", "quote_rate", "amp_rate", "prev_close", "high_limit",
        "low_limit", "is_paused", "factor", "turnover_rate",
    });
    // Funds share the stock columns; daily fund bars carry no ST flag.
    m.attr("FUND_DAILY_FIELDS") = names({
        "trade_date", "open", "high", "low", "close", "volume", "is_paused", "high_limit", "low_limit",
        "quote_rate", "turnover_rate", "amp_rate", "factor", "avg_price", "prev_close", "turnover",
    });
    m.attr("FUND_MINUTE_FIELDS") = names({
        "trade_date", "open", "high", "low", "close", "volume", "turnover", "turnover_rate", "factor", "is_paused",
    });
    m.attr("FUND_TICK_FIELDS") = names({
        "trade_date", "latest", "volume", "turnover", "quote_rate", "amp_rate", "prev_close", "high_limit",
        "low_limit", "is_paused", "factor", "turnover_rate",
    });
    // "IC" and "IH" appear twice; callers only test membership.
    m.attr("CLOSE_TODAY_CODE") = names({"IF", "IC", "IH", "T", "TF", "TS", "IC", "IH"});
    m.attr("REPO_DAILY_FIELDS") = names({
        "trade_date", "open", "high", "low", "close", "volume", "quote_rate", "factor", "prev_close", "turnover",
    });
    m.attr("REPO_MINUTE_FIELDS") = names({
        "trade_date", "open", "high", "low", "close", "volume", "quote_rate", "factor", "prev_close", "turnover",
    });
    m.attr("OPTION_DAILY_FIELDS") = names({
        "date", "prev_settle", "open", "high", "low", "close", "settle", "prev_close", "change", "change1",
        "quote_rate", "volume", "turnover", "delta", "implied_volatility", "exercise_amount",
    });
    m.attr("OPTION_MINUTE_FIELDS") = names({
        "trade_date", "prev_close", "open", "high", "low", "close", "avg_price", "quote_rate", "quote", "volume",
        "volume_num", "turnover",
    });

    // Built through CustomEnum's metaclass, so members of the framework's
    // POSITION_EFFECT of the same name compare equal to these.
    m.attr("POSITION_EFFECT") = cv::ClassDef("POSITION_EFFECT")
                                    .base(custom_enum)
                                    .attr("OPEN", py::str("OPEN"))
                                    .attr("CLOSE", py::str("CLOSE"))
                                    .attr("CLOSE_TODAY", py::str("CLOSE_TODAY"))
                                    .attr("CLOSE_ONLY_TODAY", py::str("CLOSE_ONLY_TODAY"))
                                    .build(m);
}
