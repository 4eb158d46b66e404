"""The names a study goes by: its command's name in messages, and the files
it writes into the study folder and into a run's folder.
"""

import re

from ..runners import INIT_NAME, RESULT_NAME

PROGRAM_NAME = "study"
RECORD_NAME = "run.json"
SUMMARY_NAME = "summary.csv"
PICTURE_NAME = "plot.png"
LOCK_NAME = "study.lock"
STUDY_RECORD_NAME = "study.json"
# The files a study writes into a run's folder, and into the study folder.
RUN_FILES = (INIT_NAME, RECORD_NAME, RESULT_NAME, "stdout.txt", "stderr.txt")
STUDY_FILES = (SUMMARY_NAME, STUDY_RECORD_NAME)
# A run's folder in DIR/runs: its index in five digits.
RUN_FOLDER = re.compile(r"\d{5}")
# The longest wait for the program's check on the base init file.
CHECK_SECONDS = 60.0
