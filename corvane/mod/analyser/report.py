"""Stand-in for the analyser's report renderer: the summary and every table
of a run's result as CSV files in one folder."""
import csv
import os

import pandas as pd


def generate_report(result_dict, output_path):
    """Writes "summary.csv" (a header row "key", "value", then one row per
    summary entry) and one "<key>.csv" per table of ``result_dict`` into
    ``output_path``, which is created when missing. A table indexed by
    unnamed dates (the benchmark's prices) gets the index header "date", as
    the others have."""
    os.makedirs(output_path, exist_ok=True)
    with open(os.path.join(output_path, "summary.csv"), "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f)
        writer.writerow(["key", "value"])
        for key, value in result_dict.get("summary", {}).items():
            writer.writerow([key, value])
    for key, value in result_dict.items():
        if isinstance(value, pd.DataFrame):
            label = value.index.name
            if label is None and isinstance(value.index, pd.DatetimeIndex):
                label = "date"
            value.to_csv(os.path.join(output_path, "%s.csv" % key), encoding="utf-8", index_label=label)
