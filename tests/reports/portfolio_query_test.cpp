// pquery and the portfolio lookups against the simulator: the own and the followed list as
// records, what the service receives, its metering, and answers that do not decode.
#include "reports/portfolio_query.h"

#include "tests/reports/portfolio_fixture.h"

namespace portfolio_test {
namespace {

using tavrin_sim::CellValue;
using tavrin_sim::TableEncoder;
using tavrin_sim::WireType;

// Test fixture for the cases below. It adds just a folder prefix to the shared session fixture,
// and passes itself as the template argument.
class PortfolioLists : public IssuedSessionTest<PortfolioLists> {
public:
    static constexpr const char* kFolderPrefix = "tavrin-plist-";
};

TEST_F(PortfolioLists, OwnListCarriesPortfolioCodesLevelsAndAnEmptyFollowedColumn) {
    RecordGuard guard;
    // Empty options select the own list, as does a null pointer in the next test.
    ASSERT_EQ(pquery("", &guard.record), 0);
    const _tagTKDATA* record = guard.record;
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(Texts(record->codeArray), (std::vector<std::string>{"GROWTH01.PF", "VALUE02.PF", "POP03.PF"}));
    EXPECT_EQ(Texts(record->indicatorArray),
              (std::vector<std::string>{"COMBINCODE", "COMBINNAME", "LEVEL", "INITFUND", "CREATEDATE",
                                        "FOLLOWEDID"}));
    ASSERT_EQ(record->dateArray.size, 1);
    EXPECT_EQ(std::string(record->dateArray.entries[0].pChar), tavrin::GetLocalDateString());
    // Three codes by six indicators on one date gives 18 cells, stored as one flat block that
    // GetDataCell addresses by row, column and date.
    ASSERT_EQ(record->valueCount, 3 * 6);

    const int levels[] = {1, 1, 2};  // the group-addressed portfolio's level 0 comes out as 1
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(CellText(tavrin::GetDataCell(record, r, 0, 0)), Texts(record->codeArray)[r]);
        const _tagTKVARIENT* level = tavrin::GetDataCell(record, r, 2, 0);
        ASSERT_EQ(level->vtype, TKVT_INT);
        EXPECT_EQ(level->value.intValue, levels[r]);
        // The own list has no followed ids, yet FOLLOWEDID stays as column 5 with empty cells, so
        // the column positions match those of the followed list.
        EXPECT_EQ(tavrin::GetDataCell(record, r, 5, 0)->vtype, TKVT_EMPTY);
    }
    EXPECT_DOUBLE_EQ(tavrin::GetDataCell(record, 0, 3, 0)->value.doubleValue, 1000000.0);

    // The whole request text is compared, so a change in parameter order or spacing fails here
    // even if the meaning stays the same.
    const auto sent = Received("GROUP_TITLEGROUPACCOUNT");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "$-grp\r\n$name=GROUP_TITLEGROUPACCOUNT\r\n$combinStyle=1,userAccount=" +
                           TheAccount().uniqueId + ",styleMode=0,byMode=1,RequestServiceType=1");
    EXPECT_EQ(Auths("PQUERY"), 2u);  // the check before sending, and the one that precedes the count
    EXPECT_EQ(Counted("PQUERY"), 1);
}

// Option names match in any letter case and with spaces around the equals sign, but the value must
// be exactly 1: "01" is not read as a number, and falls back to the own list just as 2 and null
// do.
TEST_F(PortfolioLists, OnlyCombineTypeOneSelectsTheFollowedList) {
    struct Case {
        const char* options;
        bool followed;
    };
    const Case cases[] = {{"COMBINETYPE=1", true},
                          {"combinetype = 1", true},
                          {"COMBINETYPE=01", false},
                          {"COMBINETYPE=2", false},
                          {nullptr, false}};
    for (const Case& c : cases) {
        // A new guard per case gives each call a null record of its own, so no result carries over
        // from the case before.
        RecordGuard guard;
        ASSERT_EQ(pquery(c.options, &guard.record), 0) << (c.options ? c.options : "null");
        const std::vector<std::string> codes = Texts(guard.record->codeArray);
        if (c.followed) {
            EXPECT_EQ(codes, std::vector<std::string>{"STAR88.PF"});
            // Followed lists keep the ids, as texts, in the last column.
            EXPECT_EQ(CellText(tavrin::GetDataCell(guard.record, 0, 5, 0)), "7001");
        } else {
            EXPECT_EQ(codes.size(), 3u) << (c.options ? c.options : "null");
        }
    }
    // Two of the five cases ask for the followed list, so two requests of this name prove that the
    // other three never reached it.
    const auto followed = Received("GROUP_GroupFollowInfo");
    ASSERT_EQ(followed.size(), 2u);
    EXPECT_EQ(followed[0], "$-grp\r\n$name=GROUP_GroupFollowInfo\r\n$UserId=" + TheAccount().uniqueId +
                               ",combinStyle=0,RequestServiceType=1");
}

// Builds the columns without rows. A caller adding rows must match them: two cells with the code
// first, or the level alone when withCode is false.
TableEncoder ListAnswer(bool withCode, WireType codeType) {
    TableEncoder table("list");
    if (withCode) table.AddColumn("CombinCode", codeType);
    table.AddColumn("LEVEL", WireType::Utf8);
    return table;
}

TEST_F(PortfolioLists, ListAnswersThatDoNotFitGiveTheirCodesAndAreNotCounted) {
    struct Case {
        const char* name;
        std::string body;
        int expected;
        const char* logLine;
    };
    // The row matters: with data present, the error can come from the missing column and not from
    // an empty answer.
    TableEncoder noCode = ListAnswer(false, WireType::Utf8);
    noCode.AddRow({CellValue::Text("0")});
    TableEncoder numericCode = ListAnswer(true, WireType::Int32);
    numericCode.AddRow({CellValue::Int(7), CellValue::Text("0")});
    TableEncoder textLevel = ListAnswer(true, WireType::Utf8);  // a text LEVEL stays as it is
    // The codes separate three kinds of failure: a readable table with unusable columns is a
    // service error, an answer without rows or tables is no data, and a body cut to 20 bytes, so
    // that its block runs past the end, is a parse error.
    const Case cases[] = {
        {"no code column", tavrin_sim::EncodeAnswerBody({noCode}), TK_ERR_SERVICE,
         "not has combincode indicator."},
        {"numeric codes", tavrin_sim::EncodeAnswerBody({numericCode}), TK_ERR_SERVICE,
         "combincode type not string."},
        {"no rows", tavrin_sim::EncodeAnswerBody({textLevel}), TK_ERR_NO_DATA, nullptr},
        {"head alone", std::string(8, '\0'), TK_ERR_NO_DATA, nullptr},
        {"block past the end", tavrin_sim::EncodeAnswerBody({noCode}).substr(0, 20), TK_ERR_PARSE_DATA,
         nullptr},
    };
    for (const Case& c : cases) {
        ScriptBody(kPortfolioServerType, "GROUP_TITLEGROUPACCOUNT", c.body);
        // The pointer starts as its own address, a non-null value that must never be dereferenced.
        // Finding null afterwards proves that pquery cleared it on failure and did not just leave
        // it alone.
        _tagTKDATA* record = reinterpret_cast<_tagTKDATA*>(&record);
        EXPECT_EQ(pquery("", &record), c.expected) << c.name;
        EXPECT_EQ(record, nullptr) << c.name;
        if (c.logLine != nullptr) {
            EXPECT_EQ(LinesWith(c.logLine), 1) << c.name;
        }
    }
    // Checked once after the loop, so it covers all five cases: a call that fails after the
    // service has answered is still not metered.
    EXPECT_EQ(Counted("PQUERY"), 0);
}

// Use can be refused at two points. A refused check stops the call before anything is sent, while
// a refused count comes after the answer has arrived and still withholds the record.
TEST_F(PortfolioLists, RefusedUseEndsTheCallWithoutARecord) {
    sim_->Account()->Refuse("/api/auth", 501, "no portfolio rights", "PQUERY");
    _tagTKDATA* record = nullptr;
    EXPECT_NE(pquery("", &record), 0);
    EXPECT_EQ(record, nullptr);
    EXPECT_TRUE(Received("GROUP_TITLEGROUPACCOUNT").empty());

    // The first refusal has to go, or the second call would stop at the check again and never
    // reach the count.
    sim_->Account()->ClearRefusals();
    sim_->Account()->Refuse("/api/count", 502, "no portfolio quota", "PQUERY");
    EXPECT_NE(pquery("", &record), 0);
    EXPECT_EQ(record, nullptr);
    // The single request belongs to the second call, as the first one sent nothing.
    EXPECT_EQ(Received("GROUP_TITLEGROUPACCOUNT").size(), 1u);
}

TEST_F(PortfolioLists, OneAndSeveralPortfolioLookups) {
    tavrin::GroupInfo info;
    // The suffix is cut before sending and the letter case is kept, so growth01.pf goes out as
    // growth01. The upper-case code in info comes from the answer.
    ASSERT_EQ(tavrin::LookupPortfolio("growth01.pf", "", info), 0);
    EXPECT_EQ(info.CombinCode, "GROWTH01");
    EXPECT_EQ(info.AccountId, "ACC5001");
    EXPECT_EQ(info.GroupId, "5001");
    EXPECT_EQ(info.Level, 1);
    EXPECT_EQ(info.PortfolioId, "ACC5001");
    EXPECT_EQ(Received("GROUP_GetGroupInfo").at(0),
              "$-grp\r\n$name=GROUP_GetGroupInfo\r\n$combinStyle=1,uId=" + TheAccount().uniqueId +
                  ",combinCode=growth01,combinName=,groupId=,accountId=,isLevel=0,isFollowed=0,"
                  "RequestServiceType=1");

    // A followed portfolio is looked up by its id as well as its code, so leaving out FOLLOWEDID
    // is a parameter error.
    EXPECT_EQ(tavrin::LookupPortfolio("STAR88.PF", "COMBINETYPE=1", info), TK_ERR_PARAMETER);
    EXPECT_EQ(LinesWith("cpquery2: followedID is empty."), 1);
    ASSERT_EQ(tavrin::LookupPortfolio("STAR88.PF", "COMBINETYPE=1,FOLLOWEDID=7001", info), 0);
    EXPECT_EQ(info.PortfolioId, "ACC7001");
    EXPECT_EQ(tavrin::LookupPortfolio("NOSUCH.PF", "", info), TK_ERR_NO_DATA);
    // This lookup fills one GroupInfo, so two codes are refused; cpquery3 below takes several,
    // separated by a bar.
    EXPECT_EQ(tavrin::LookupPortfolio("A.PF,B.PF", "", info), TK_ERR_PARAMETER);
    EXPECT_EQ(tavrin::LookupPortfolio("", "", info), TK_ERR_IN_PARAM_NULL);

    tavrin::cpquery3 several;
    void* none = nullptr;
    ASSERT_EQ(several.Run(&none, "VALUE02|GROWTH01", nullptr, nullptr, nullptr, "", nullptr, 0), 0);
    // Each part is the portfolio id, a dash and the level, in the order asked for. VALUE02 keeps
    // its level 0 here, although the own list shows it as 1.
    EXPECT_EQ(several.Summary(), "5002-0,ACC5001-1");
    ASSERT_EQ(several.Infos().size(), 2u);

    tavrin::cpquery3 mismatched;
    // Two codes stand against the ids 1, 2 and 3 with a gap between the bars. Whether or not the
    // gap counts as an id, the number differs from two.
    EXPECT_EQ(mismatched.Run(&none, "A|B", nullptr, nullptr, nullptr, "COMBINETYPE=1,FOLLOWEDID=1||2|3",
                             nullptr, 0),
              TK_ERR_PARAMETER);
    EXPECT_EQ(LinesWith("the count of followedID(import from options) must be same as combinCodes"), 1);
}

// Level 1 prefers the account id and the other levels tested prefer the group id; when the
// preferred one is empty, the other is used.
TEST_F(PortfolioLists, PortfolioIdFollowsTheLevelWithFallBacks) {
    struct Case {
        int level;
        const char* group;
        const char* account;
        const char* expected;
    };
    // The last two cases are the fallbacks: level 1 without an account gives G, and level 0
    // without a group gives A.
    const Case cases[] = {
        {1, "G", "A", "A"}, {0, "G", "A", "G"}, {2, "G", "A", "G"}, {1, "G", "", "G"}, {0, "", "A", "A"}};
    for (const Case& c : cases) {
        tavrin::GroupInfo info;
        info.Level = c.level;
        info.GroupId = c.group;
        info.AccountId = c.account;
        info.DerivePortfolioId();
        EXPECT_EQ(info.PortfolioId, c.expected) << c.level << c.group << c.account;
    }
}

TEST_F(PortfolioLists, InformationAnswersNeedTheFiveColumnsInTheirTypes) {
    // All five columns are present and just CombinStyle has the wrong type, text in place of
    // Int32, so the refusal is due to the type alone.
    TableEncoder wrongType("info");
    wrongType.AddColumn("CombinStyle", WireType::Utf8)
        .AddColumn("GroupId", WireType::Utf8)
        .AddColumn("CombinCode", WireType::Utf8)
        .AddColumn("AccountId", WireType::Utf8)
        .AddColumn("Level", WireType::Int32);
    wrongType.AddRow({CellValue::Text("1"), CellValue::Text("9"), CellValue::Text("X"), CellValue::Text("A"),
                      CellValue::Int(1)});
    ScriptTables(kPortfolioServerType, "GROUP_GetGroupInfo", {wrongType});
    tavrin::GroupInfo info;
    EXPECT_EQ(tavrin::LookupPortfolio("X.PF", "", info), TK_ERR_SERVICE);
    EXPECT_EQ(LinesWith("pquery2 data type change or not has these five indicator"), 1);

    // Two rows: the one-portfolio lookup takes the first.
    TableEncoder twoRows("info");
    // Level comes first here but last in the table above, so the columns have to be found by name
    // and not by position.
    twoRows.AddColumn("Level", WireType::Int32)
        .AddColumn("CombinStyle", WireType::Int32)
        .AddColumn("GroupId", WireType::Utf8)
        .AddColumn("CombinCode", WireType::Utf8)
        .AddColumn("AccountId", WireType::Utf8);
    twoRows.AddRow({CellValue::Int(0), CellValue::Int(3), CellValue::Text("11"), CellValue::Text("X"),
                    CellValue::Text("")});
    twoRows.AddRow({CellValue::Int(1), CellValue::Int(4), CellValue::Text("12"), CellValue::Text("Y"),
                    CellValue::Text("AY")});
    ScriptTables(kPortfolioServerType, "GROUP_GetGroupInfo", {twoRows});
    ASSERT_EQ(tavrin::LookupPortfolio("X.PF", "", info), 0);
    // Style 3 and id 11 both come from the first row, where level 0 selects the group id. The
    // second row would have given 4 and AY.
    EXPECT_EQ(info.CombinStyle, 3);
    EXPECT_EQ(info.PortfolioId, "11");
}

}  // namespace
}  // namespace portfolio_test
