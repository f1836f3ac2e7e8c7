// Which table a name finds: exact spelling first, then the one table equal by letter
// case, never a silent pick among several.
#include "platform/db/TableNames.h"
#include "platform/text/Text.h"

#include <gtest/gtest.h>

using platform::ResolveTableName;
using Kind = platform::TableNameMatch::Kind;

namespace {

// One resolution case: the name asked for, the tables present in their order, and the kind, chosen
// name and candidate list the match must report. In every row the name is empty unless the kind is
// Found, and the candidates are empty unless it is Ambiguous.
struct Case {
    const char* what;
    std::string wanted;
    std::vector<std::string> tables;
    Kind kind;
    std::string name;
    std::vector<std::string> candidates;
};

} // namespace

TEST(TableNames, ResolvesByExactNameThenByLetterCase)
{
    // An exact spelling wins even over several case twins, but two case-only twins with no exact
    // one give Ambiguous, listed in table order. Bytes that are not valid UTF-8 are compared as
    // they are, with only ASCII letters folded: "A\xFF" finds "a\xFF", while \xFE never equals
    // \xFF. Folding maps one character to one, so "ß" is never widened to "SS".
    const std::vector<Case> cases = {
        {"exact", "Clienti", {"Altro", "Clienti"}, Kind::Found, "Clienti", {}},
        {"case only", "Clienti", {"Altro", "clienti"}, Kind::Found, "clienti", {}},
        {"non-ASCII case", "CITT\xC3\x80", {"citt\xC3\xA0"}, Kind::Found, "citt\xC3\xA0", {}},
        {"exact wins over case twins", "Clienti", {"CLIENTI", "Clienti", "clienti"}, Kind::Found, "Clienti", {}},
        {"several by case only", "Clienti", {"CLIENTI", "clienti"}, Kind::Ambiguous, "", {"CLIENTI", "clienti"}},
        {"missing", "Ordini", {"Clienti"}, Kind::NotFound, "", {}},
        {"no tables", "Ordini", {}, Kind::NotFound, "", {}},
        {"invalid UTF-8 folds ASCII only", "A\xFF", {"a\xFF"}, Kind::Found, "a\xFF", {}},
        {"different invalid bytes never match", "a\xFE", {"a\xFF"}, Kind::NotFound, "", {}},
        {"full folding is not applied", "STRASSE", {"stra\xC3\x9F" "e"}, Kind::NotFound, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All three parts of the match are compared on every case, so a Found result must also
        // carry no leftover candidates.
        const auto m = ResolveTableName(c.wanted, c.tables);
        EXPECT_EQ(m.kind, c.kind);
        EXPECT_EQ(m.name, c.name);
        EXPECT_EQ(m.candidates, c.candidates);
    }
}

TEST(TableNames, AmbiguityMessageNamesEveryCandidate)
{
    // The candidates appear in the order given, comma-separated with "and" before the last. The
    // context text goes straight after the quoted name.
    EXPECT_EQ(platform::AmbiguousTableMessage("Clienti", {"CLIENTI", "clienti", "cLienti"}, "in database \"shop\""),
              "There is no table named exactly \"Clienti\" in database \"shop\", and several differ from it only in"
              " letter case (\"CLIENTI\", \"clienti\" and \"cLienti\"), so its fields are not compared.");
}

TEST(TableNames, NamesAreBoundedAtTheLimitNotBefore)
{
    using platform::CheckNameLengths;
    using platform::kMaxNameBytes;
    // A name of exactly kMaxNameBytes bytes passes. An empty string is the "no problem" answer,
    // and an empty list also gets it.
    const std::string atLimit(kMaxNameBytes, 'a');
    EXPECT_EQ(CheckNameLengths({"clienti", atLimit}, "table", "in database \"shop\""), "");
    EXPECT_EQ(CheckNameLengths({}, "table", "in database \"shop\""), "");

    // One byte over, and a name of megabytes: refused, with only the start of the name.
    for (const size_t size : {kMaxNameBytes + 1, size_t{32} << 20}) {
        const std::string message =
            CheckNameLengths({"clienti", std::string(size, 'b')}, "table", "in database \"shop\"");
        EXPECT_NE(message.find(std::to_string(size) + " bytes long"), std::string::npos) << message;
        EXPECT_NE(message.find("in database \"shop\""), std::string::npos) << message;
        EXPECT_LT(message.size(), 400u);
    }
    // The whole sentences: a name of a list, and a name asked for.
    const std::string over(kMaxNameBytes + 1, 'c');
    // The quoted start is the first 64 bytes followed by " [...]". The expected sentences spell
    // out 4097 and 4096, so they hold only while kMaxNameBytes is 4096.
    const std::string start(64, 'c');
    EXPECT_EQ(CheckNameLengths({over}, "field", "of table \"t\" in database \"shop\""),
              "A field name of table \"t\" in database \"shop\" is 4097 bytes long (it begins \"" + start
                  + " [...]\"); names longer than 4096 bytes are not accepted, so the list was not read.");
    EXPECT_EQ(platform::CheckAskedTableName(atLimit), "");
    EXPECT_EQ(platform::CheckAskedTableName(over),
              "The table name asked for is 4097 bytes long (it begins \"" + start
                  + " [...]\"); names longer than 4096 bytes are not accepted, so no table of that name was looked"
                    " for.");

    // The start shown is cut between characters ("à" is two bytes).
    std::string accented;
    // This builds a name of two-byte "à" just past the limit. The quoted start taken from it must
    // still leave the whole message valid UTF-8.
    while (accented.size() <= kMaxNameBytes)
        accented += "\xC3\xA0";
    const std::string message = CheckNameLengths({accented}, "field", "of table \"t\"");
    EXPECT_TRUE(platform::IsValidUTF8(message)) << message;
}
