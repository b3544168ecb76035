// The record layouts themselves are checked at compile time in the public header; these tests
// cover addressing cells and the error table's own fall-backs.
#include <gtest/gtest.h>
#include <time.h>  // before the header: glibc's getdate(3) must not clash with the export

#include <string>
#include <vector>

#include "interface/TavrinAPI.h"
#include "interface/data_cell.h"
#include "interface/error_table.h"

namespace tavrin {
namespace {

// A record of `codes` x `indicators` x `dates` cells, each holding its own index as an int.
class RecordFixture {
public:
    RecordFixture(int codes, int indicators, int dates)
        : cells_(static_cast<size_t>(codes) * indicators * dates) {
        record_.codeArray.size = codes;
        record_.indicatorArray.size = indicators;
        record_.dateArray.size = dates;
        record_.valueArray = cells_.data();
        record_.valueCount = static_cast<int>(cells_.size());
        for (size_t i = 0; i < cells_.size(); ++i) {
            cells_[i].vtype = TKVT_INT;
            cells_[i].value.intValue = static_cast<int>(i);
        }
    }
    _tagTKDATA& record() { return record_; }

private:
    std::vector<_tagTKVARIENT> cells_;
    _tagTKDATA record_{};
};

TEST(DataCell, IndicatorsVaryFastestThenCodesThenDates) {
    RecordFixture fixture(2, 3, 4);
    _tagTKDATA& record = fixture.record();
    ASSERT_EQ(record.valueCount, 24);
    EXPECT_EQ(GetDataCell(&record, 1, 2, 3)->value.intValue, 23);
    EXPECT_EQ(GetDataCell(&record, 0, 0, 0)->value.intValue, 0);
    EXPECT_EQ(GetDataCell(&record, 1, 0, 0)->value.intValue, 3);
    EXPECT_EQ(GetDataCell(&record, 0, 0, 1)->value.intValue, 6);
}

TEST(DataCell, OutOfRangeOrInconsistentRecordsGiveNull) {
    RecordFixture fixture(2, 3, 4);
    _tagTKDATA& record = fixture.record();
    const int badIndexes[][3] = {{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}, {2, 0, 0}, {0, 3, 0}, {0, 0, 4}};
    for (const auto& index : badIndexes) {
        EXPECT_EQ(GetDataCell(&record, index[0], index[1], index[2]), nullptr)
            << index[0] << "," << index[1] << "," << index[2];
    }
    EXPECT_EQ(GetDataCell(nullptr, 0, 0, 0), nullptr);

    record.valueCount = 23;  // not the product of the sizes
    EXPECT_EQ(GetDataCell(&record, 0, 0, 0), nullptr);
    record.valueCount = 0;
    EXPECT_EQ(GetDataCell(&record, 0, 0, 0), nullptr);

    // Sizes whose product only matches after wrapping around must not pass.
    record.codeArray.size = 1 << 16;
    record.indicatorArray.size = 1 << 16;
    record.dateArray.size = 1 << 16;
    record.valueCount = 24;
    EXPECT_EQ(GetDataCell(&record, 0, 0, 0), nullptr);
    record.codeArray.size = -2;
    record.indicatorArray.size = -3;
    record.dateArray.size = 4;
    EXPECT_EQ(GetDataCell(&record, 0, 0, 0), nullptr);
}

TEST(ErrorTableFallbacks, CodeWithoutRowTakesTheUnknownTextOrFinallyAFixedOne) {
    ErrorTable table;
    table.AddErrorText(5, "\xce\xe5", "five");
    EXPECT_STREQ(table.ErrorText(6, 1), "unknown err");
    EXPECT_STREQ(table.ErrorText(6, 0), "unknown err");
    table.AddErrorText(10000006, "\xce\xb4\xd6\xaa", "an unknown error");
    EXPECT_STREQ(table.ErrorText(6, 1), "an unknown error");
    EXPECT_STREQ(table.ErrorText(5, 2), "five");
    table.AddErrorText(5, "\xce\xe5", "FIVE");  // a later row replaces the earlier one
    EXPECT_STREQ(table.ErrorText(5, 1), "FIVE");
}

TEST(ErrorTableFallbacks, HeadingCodesHaveTextsOfTheirOwn) {
    // The English texts are what the library writes into its own failure lines.
    EXPECT_STREQ(ErrorText(10000000, 1), "general error");
    EXPECT_STREQ(ErrorText(10001000, 1), "account error");
    EXPECT_STREQ(ErrorText(10002000, 1), "network error");
    EXPECT_STREQ(ErrorText(10003000, 1), "parameter error or request error");
    EXPECT_EQ(ErrorText(10001001, 1), geterrstring(10001001, 1));
}

}  // namespace
}  // namespace tavrin
