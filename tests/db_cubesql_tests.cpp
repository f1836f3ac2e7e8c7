// CubeSQL: no client library exists here, so Connect fails and says why; the
// test-only backend seam answers from another database.
#include "platform/app/FolderItem.h"
#include "platform/db/CubeSQLServer.h"
#include "platform/db/SQLiteDatabase.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <unistd.h>

using namespace platform;
namespace fs = std::filesystem;

TEST(CubeSQL, ConnectFailsWithAClearMessage)
{
    CubeSQLServer db;
    db.Host("cubesql.korvath.example");
    db.DatabaseName("aggiornamenti");
    db.UserName("utente");
    db.Password("segreto");
    EXPECT_FALSE(db.Connect());
    EXPECT_TRUE(db.Error());
    EXPECT_EQ(db.ErrorMessage(), "CubeSQL connections are not available in this build: no CubeSQL client library "
                                 "exists for this platform.");
    EXPECT_EQ(db.SQLSelect("SELECT * FROM prodotti"), nullptr);
    EXPECT_EQ(db.TableSchema(), nullptr);
}

TEST(CubeSQL, BackendSeamForTestsDelegatesEveryCall)
{
    const fs::path file = fs::temp_directory_path() / ("brelvo-cubesql-" + std::to_string(::getpid()) + ".sqlite");
    {
        sqlite3* w = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &w), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(w,
                               "CREATE TABLE prodotti(nome TEXT, versione TEXT);"
                               "INSERT INTO prodotti VALUES('Korvath Brelvo', '2023.2.1');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(w);
    }
    std::shared_ptr<Database> backend;
    CubeSQLServer::SetBackendForTesting([&] {
        auto db = std::make_shared<SQLiteDatabase>();
        db->DatabaseFile(std::make_shared<FolderItem>(file.string()));
        backend = db;
        return db;
    });

    {
        CubeSQLServer db;
        db.Host("cubesql.korvath.example");
        db.DatabaseName("aggiornamenti");
        db.UserName("utente");
        db.Password("segreto");
        ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
        ASSERT_NE(backend, nullptr);
        EXPECT_EQ(backend->Host(), "cubesql.korvath.example");
        EXPECT_EQ(backend->DatabaseName(), "aggiornamenti");
        EXPECT_EQ(backend->UserName(), "utente");
        EXPECT_EQ(backend->Password(), "segreto");

        auto rs = db.SQLSelect("SELECT versione FROM prodotti WHERE nome = 'Korvath Brelvo'");
        ASSERT_NE(rs, nullptr) << db.ErrorMessage();
        EXPECT_EQ(rs->IdxField(1).StringValue(), "2023.2.1");

        EXPECT_EQ(db.SQLSelect("SELECT x FROM nowhere"), nullptr);
        EXPECT_NE(db.ErrorMessage().find("no such table"), std::string::npos) << db.ErrorMessage();
        EXPECT_NE(db.FieldSchema("prodotti"), nullptr);
        EXPECT_FALSE(db.Error());
        db.Close();
        EXPECT_EQ(db.SQLSelect("SELECT 1"), nullptr);
    }

    CubeSQLServer::SetBackendForTesting(nullptr);
    CubeSQLServer plain;
    EXPECT_FALSE(plain.Connect());
    fs::remove(file);
}
