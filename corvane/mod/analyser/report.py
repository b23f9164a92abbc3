"""Stand-in for the analyser's report renderer: the summary and every table
of a run's result as CSV files in one folder."""
import csv
import os

import pandas as pd


def generate_report(result_dict, output_path):
    """Writes "summary.csv" (one key, value row per summary entry) and one
    "<key>.csv" per table of ``result_dict`` into ``output_path``, which is
    created when missing."""
    os.makedirs(output_path, exist_ok=True)
    with open(os.path.join(output_path, "summary.csv"), "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f)
        for key, value in result_dict.get("summary", {}).items():
            writer.writerow([key, value])
    for key, value in result_dict.items():
        if isinstance(value, pd.DataFrame):
            value.to_csv(os.path.join(output_path, "%s.csv" % key), encoding="utf-8")
