// The connection panels: what choosing a kind does to a panel, and the set-up of a
// panel's connection.
#include "support/WorkbenchFixture.h"

#include "platform/db/CubeSQLServer.h"
#include "platform/db/MySQLCommunityServer.h"
#include "platform/db/SQLiteDatabase.h"

#include <gmock/gmock.h>

using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Each test runs once for panel 1 and once for panel 2, the panel number being the parameter.
class PanelKindTest : public WorkbenchFixture, public ::testing::WithParamInterface<int> {
protected:
    int panel() const { return GetParam(); }

    // All four texts are filled so each test can see which ones a kind change keeps or empties.
    void TypeEverything() { Type(panel(), "srv", "shop", "ann", "secret"); }

    // The enabled flags in this order: server, database, user, password, port.
    std::vector<bool> Enabled()
    {
        auto p = P(panel());
        return {p.server->Enabled(), p.database->Enabled(), p.user->Enabled(), p.pass->Enabled(),
                p.port->Enabled()};
    }
};

// The order of the kinds matters. "-" keeps the port text left by the previous kind, here
// CubeSQLserver's "4430". Every server kind enables all five fields, keeps the typed texts and
// holds no file.
TEST_P(PanelKindTest, ServerKindsEnableTheFieldsAndShowTheirPort)
{
    struct Case {
        Kind kind;
        const char* port;
    };
    // "-" keeps whatever port text was there: here the "4430" of the kind before it.
    for (const Case& c : {Case{kRealServer, "4430"}, Case{kMysql, "3306"}, Case{kCubeSQLserver, "4430"},
                          Case{kDash, "4430"}, Case{kMysql, "3306"}}) {
        SCOPED_TRACE(c.kind);
        TypeEverything();
        ChooseKind(panel(), c.kind);
        auto p = P(panel());
        EXPECT_EQ(p.port->Text(), c.port);
        EXPECT_THAT(Enabled(), ElementsAre(true, true, true, true, true));
        EXPECT_EQ(p.server->Text(), "srv");
        EXPECT_EQ(p.database->Text(), "shop");
        EXPECT_EQ(p.file, nullptr);
    }
    // No recorded events means no server kind opened a dialog.
    EXPECT_THAT(recorder.events, IsEmpty());
}

// Choosing SQLite opens one file dialog with an empty filter, meaning any file type. The database
// text shows only the last part of the path, the port is emptied and all five fields are disabled.
TEST_P(PanelKindTest, SqliteAsksForAFileOfAnyTypeAndShowsItsNameOnly)
{
    TypeEverything();
    ChooseSqlite(panel(), "/some/folder/shop.sqlite");

    auto p = P(panel());
    EXPECT_THAT(recorder.fileDialogFilters, ElementsAre(""));
    ASSERT_NE(p.file, nullptr);
    EXPECT_EQ(p.file->NativePath(), "/some/folder/shop.sqlite");
    EXPECT_EQ(p.database->Text(), "shop.sqlite");
    EXPECT_EQ(p.port->Text(), "");
    EXPECT_THAT(Enabled(), ElementsAre(false, false, false, false, false));
    // Panel 1 keeps what was typed; panel 2 empties its texts.
    const bool keeps = panel() == 1;
    // The same choice keeps or empties the texts depending on the panel.
    EXPECT_EQ(p.server->Text(), keeps ? "srv" : "");
    EXPECT_EQ(p.user->Text(), keeps ? "ann" : "");
    EXPECT_EQ(p.pass->Text(), keeps ? "secret" : "");
    EXPECT_THAT(recorder.messages, IsEmpty());
}

// A cancelled dialog leaves no file, but the fields are still disabled and the port emptied. On
// panel 1 the database text keeps "shop" because there is no file name to show.
TEST_P(PanelKindTest, SqliteWithTheDialogCancelled)
{
    TypeEverything();
    ChooseKind(panel(), kSQLite);

    auto p = P(panel());
    EXPECT_EQ(p.file, nullptr);
    EXPECT_EQ(p.port->Text(), "");
    EXPECT_THAT(Enabled(), ElementsAre(false, false, false, false, false));
    if (panel() == 1) {
        EXPECT_EQ(p.server->Text(), "srv");
        EXPECT_EQ(p.database->Text(), "shop");
        EXPECT_EQ(p.user->Text(), "ann");
        EXPECT_EQ(p.pass->Text(), "secret");
    } else {
        for (auto* field : {p.server, p.database, p.user, p.pass})
            EXPECT_EQ(field->Text(), "");
    }
    EXPECT_THAT(recorder.messages, IsEmpty());
}

// Leaving SQLite for "-" drops the file, keeps the empty port and re-enables the fields. "Mysql"
// then restores 3306.
TEST_P(PanelKindTest, LeavingSqliteForgetsTheFileAndDashKeepsTheEmptyPort)
{
    ChooseSqlite(panel(), "/tmp/a.sqlite");
    ChooseKind(panel(), kDash);
    auto p = P(panel());
    EXPECT_EQ(p.file, nullptr);
    EXPECT_EQ(p.port->Text(), "");
    EXPECT_EQ(p.database->Text(), "a.sqlite"); // left as it was
    EXPECT_THAT(Enabled(), ElementsAre(true, true, true, true, true));

    ChooseKind(panel(), kMysql);
    EXPECT_EQ(p.port->Text(), "3306");

    // Choosing "SQLite" again asks again.
    ChooseSqlite(panel(), "/tmp/b.sqlite");
    // Two dialogs have now been opened, one per SQLite choice.
    EXPECT_EQ(recorder.fileDialogFilters.size(), 2u);
    EXPECT_EQ(p.database->Text(), "b.sqlite");
}

// Changing one panel's kind leaves the other panel's texts, its default port, its enabled state
// and its file as they were.
TEST_P(PanelKindTest, KindChangesTouchOnlyTheirOwnPanel)
{
    const int other = panel() == 1 ? 2 : 1;
    Type(other, "o-srv", "o-db", "o-user", "o-pass");
    ChooseSqlite(panel(), "/tmp/x.sqlite");
    ChooseKind(panel(), kRealServer);
    auto o = P(other);
    EXPECT_EQ(o.server->Text(), "o-srv");
    EXPECT_EQ(o.database->Text(), "o-db");
    EXPECT_EQ(o.port->Text(), "3306");
    EXPECT_TRUE(o.server->Enabled());
    EXPECT_EQ(o.file, nullptr);
}

// Test names get the suffix Panel1 or Panel2.
INSTANTIATE_TEST_SUITE_P(BothPanels, PanelKindTest, ::testing::Values(1, 2),
                         [](const auto& info) { return "Panel" + std::to_string(info.param); });

// --- the set-up -----------------------------------------------------------------------

using SetUpFn = bool (*)(const std::string&, const std::string&, const std::string&, const std::string&,
                         const std::string&, const platform::FolderItemPtr&);

// setUp picks the set-up function for the panel under test. ref is the connection that function
// fills, and otherRef is the other panel's connection, which must stay untouched.
class SetUpTest : public WorkbenchFixture, public ::testing::WithParamInterface<int> {
protected:
    SetUpFn setUp() const { return GetParam() == 1 ? &ImpostaConnessioneDB1 : &ImpostaConnessioneDB2; }
    std::shared_ptr<platform::Database>& ref() const { return GetParam() == 1 ? DB1Connection : DB2Connection; }
    std::shared_ptr<platform::Database>& otherRef() const { return GetParam() == 1 ? DB2Connection : DB1Connection; }
};

// For each server kind, the first empty text in the order server, database, user, password is the
// one reported. The call then returns false and keeps the held object. For example, "h", "db", "",
// "" reports the user name, not the password.
TEST_P(SetUpTest, AnEmptyTextOfAServerKindIsReportedFirstInFieldOrder)
{
    struct Case {
        const char *server, *database, *user, *password;
        const char* message; // nullptr: accepted
    };
    const Case cases[] = {
        {"", "", "", "", "You have to input an address for the database server"},
        {"", "db", "u", "p", "You have to input an address for the database server"},
        {"h", "", "", "", "You have to input a name for the database to be processed"},
        {"h", "db", "", "", "You have to input an username to access the selected database"},
        {"h", "db", "u", "", "You have to input a password to complete the connection"},
        {" ", " ", " ", " ", nullptr}, // blanks are input; nothing is trimmed
        {"h", "db", "u", "p", nullptr},
    };
    for (const char* kind : {"Mysql", "RealServer", "CubeSQLserver"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind) + " [" + c.server + "|" + c.database + "|" + c.user + "|" + c.password + "]");
            // The held pointer is copied first, so a failure can be shown to keep it and a success
            // to replace it.
            const auto before = ref();
            recorder.messages.clear();
            const bool ok = setUp()(c.server, c.database, c.user, c.password, kind, nullptr);
            if (c.message) {
                EXPECT_FALSE(ok);
                EXPECT_THAT(recorder.messages, ElementsAre(c.message));
                EXPECT_EQ(ref(), before);
            } else {
                EXPECT_TRUE(ok);
                EXPECT_THAT(recorder.messages, IsEmpty());
                ASSERT_NE(ref(), nullptr);
                EXPECT_NE(ref(), before);
                EXPECT_EQ(ref()->Host(), c.server);
                EXPECT_EQ(ref()->DatabaseName(), c.database);
                EXPECT_EQ(ref()->UserName(), c.user);
                EXPECT_EQ(ref()->Password(), c.password);
            }
        }
    }
    // After every case the other panel's connection is still null.
    EXPECT_EQ(otherRef(), nullptr);
}

// "Mysql" builds a MySQLCommunityServer, and both "RealServer" and "CubeSQLserver" build a
// CubeSQLServer. Each call builds a new object, even for the same kind.
TEST_P(SetUpTest, EachKindMakesItsOwnClassAndANewObjectEveryTime)
{
    ASSERT_TRUE(setUp()("h", "d", "u", "p", "Mysql", nullptr));
    const auto first = ref();
    EXPECT_NE(dynamic_cast<platform::MySQLCommunityServer*>(first.get()), nullptr);
    ASSERT_TRUE(setUp()("h", "d", "u", "p", "Mysql", nullptr));
    EXPECT_NE(ref(), first);

    for (const char* kind : {"RealServer", "CubeSQLserver"}) {
        ASSERT_TRUE(setUp()("h", "d", "u", "p", kind, nullptr));
        EXPECT_NE(dynamic_cast<platform::CubeSQLServer*>(ref().get()), nullptr) << kind;
    }

    // "SQLite" looks at none of the texts and always succeeds, with or without a file.
    const auto file = std::make_shared<platform::FolderItem>("/tmp/f.sqlite");
    ASSERT_TRUE(setUp()("", "", "", "", "SQLite", file));
    auto* sqlite = dynamic_cast<platform::SQLiteDatabase*>(ref().get());
    ASSERT_NE(sqlite, nullptr);
    // The same FolderItemPtr that was passed in is held, compared by pointer.
    EXPECT_EQ(sqlite->DatabaseFile(), file);
    ASSERT_TRUE(setUp()("", "", "", "", "SQLite", nullptr));
    // Without a file, the SQLite object holds a null file.
    EXPECT_EQ(dynamic_cast<platform::SQLiteDatabase&>(*ref()).DatabaseFile(), nullptr);
    EXPECT_THAT(recorder.messages, IsEmpty());
}

// "-" returns false without a message when nothing is held. Otherwise it updates the held object
// in place, whatever its class, after the same text checks as the server kinds.
TEST_P(SetUpTest, DashReusesTheObjectHeldWhateverItsClass)
{
    // Nothing held yet: refused without a word.
    EXPECT_FALSE(setUp()("h", "d", "u", "p", "-", nullptr));
    EXPECT_EQ(ref(), nullptr);
    EXPECT_THAT(recorder.messages, IsEmpty());

    ASSERT_TRUE(setUp()("h1", "d1", "u1", "p1", "Mysql", nullptr));
    const auto mysql = ref();
    // The same Mysql object is kept and its four texts are replaced.
    ASSERT_TRUE(setUp()("h2", "d2", "u2", "p2", "-", nullptr));
    EXPECT_EQ(ref(), mysql);
    EXPECT_EQ(ref()->Host(), "h2");
    EXPECT_EQ(ref()->DatabaseName(), "d2");
    EXPECT_EQ(ref()->UserName(), "u2");
    EXPECT_EQ(ref()->Password(), "p2");

    // "-" still checks the texts.
    EXPECT_FALSE(setUp()("h", "d", "u", "", "-", nullptr));
    // The failed "-" call reports the empty password and keeps the object.
    EXPECT_THAT(recorder.messages, ElementsAre("You have to input a password to complete the connection"));
    EXPECT_EQ(ref(), mysql);

    const auto file = std::make_shared<platform::FolderItem>("/tmp/kept.sqlite");
    ASSERT_TRUE(setUp()("", "", "", "", "SQLite", file));
    const auto sqlite = ref();
    ASSERT_TRUE(setUp()("h", "d", "u", "p", "-", nullptr));
    EXPECT_EQ(ref(), sqlite);
    // Reusing the SQLite object keeps its file even though texts were given.
    EXPECT_EQ(dynamic_cast<platform::SQLiteDatabase&>(*ref()).DatabaseFile(), file);
}

// Test names get the suffix DB1 or DB2.
INSTANTIATE_TEST_SUITE_P(BothPanels, SetUpTest, ::testing::Values(1, 2),
                         [](const auto& info) { return "DB" + std::to_string(info.param); });

// The port field is display only: whatever it shows, the connection gets no port, so
// the server is reached on the port the host text names.
TEST_F(WorkbenchFixture, ThePortTextNeverReachesAConnection)
{
    // Every port text, whether empty, tiny or eight digits long, still connects and lists t
    // without a message.
    auto& db = MariaDB("CREATE TABLE t (a INT)");
    for (const char* port : {"", "1", "99999999"}) {
        SCOPED_TRACE(port);
        ChooseMariaDB(1, db);
        P(1).port->Text(port);
        Connect(1);
        EXPECT_THAT(Column(*P(1).tables, 0), ElementsAre("t"));
        EXPECT_THAT(recorder.messages, IsEmpty());
        // The list is emptied so that the next pass's "t" must come from its own Connect, not from
        // the previous one.
        P(1).tables->DeleteAllRows();
    }
}

} // namespace
