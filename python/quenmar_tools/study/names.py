"""The names a study goes by: its command's name in messages, and the files
it writes into the study folder and into a run's folder.
"""

import re

PROGRAM_NAME = "study"
SUMMARY_NAME = "summary.csv"
JOURNAL_NAME = "runs.csv"
# What keep takes for whole result files in runs/NNNNN/.
KEEP_RESULTS = "results"
PICTURE_NAME = "plot.png"
LOCK_NAME = "study.lock"
STUDY_RECORD_NAME = "study.json"
# The files a study writes whole into the study folder.
STUDY_FILES = (SUMMARY_NAME, JOURNAL_NAME, STUDY_RECORD_NAME)
# A run's folder in DIR/runs: its index in five digits.
RUN_FOLDER = re.compile(r"\d{5}")
# The longest wait for the program's check on the base init file.
CHECK_SECONDS = 60.0
