"""Stand-in for the outside backtest framework ``ltengine``.

Only what corvane's modules call on the framework is here, in plain Python,
so that every module can be built, run and tested without the real engine.
"""
