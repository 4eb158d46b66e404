# The built program's result files and console output on every shipped
# example and fixture init file, compared byte for byte with the references
# in fixtures/golden/ (written by scripts/golden.sh capture).
add_test(NAME golden_outputs_byte_identical
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/golden.sh check $<TARGET_FILE:Quenmar>)
