# The package's tests; those that need tavrin-sim skip unless TAVRIN_SIM_DATA_DIR names its
# data folder (scripts/check-rpackage.sh starts it).
if (requireNamespace("tinytest", quietly = TRUE)) {
    tinytest::test_package("TavrinR")
}
