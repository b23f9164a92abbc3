"""Account models of the package: the stock, futures and option accounts
(stand-ins) and the benchmark account."""
