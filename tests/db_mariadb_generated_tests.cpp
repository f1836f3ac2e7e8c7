// Generated columns are fields like any other in MariaDB's field lists, with the type
// code of their declared type.
#include "platform/db/MySQLCommunityServer.h"
#include "support/RecordSetRows.h"
#include "support/mariadb_env.h"

#include <gtest/gtest.h>

using namespace platform;
using testing_support::FieldList;
using testing_support::Fields;

namespace {

TEST(MariaDBGeneratedColumns, AreListedInOrderWithTheirTypeCodes)
{
    testsupport::MariaDBSettings s;
    ASSERT_TRUE(testsupport::MariaDBFromEnvironment(s));
    testsupport::ScratchDatabase scratch(s);
    ASSERT_TRUE(scratch.Ok());
    // The table mixes every generated form (VIRTUAL, STORED, PERSISTENT, GENERATED ALWAYS) with
    // two plain columns, a and f, so a generated column that went missing or moved would change
    // the order checked below.
    scratch.Exec("CREATE TABLE g (a INT, b INT AS (a * 2) VIRTUAL, c VARCHAR(12) AS (CONCAT(a, 'x')) STORED,"
                 " d DOUBLE AS (a / 3) PERSISTENT, e BIGINT GENERATED ALWAYS AS (a + 1) VIRTUAL,"
                 " f DATE, h DECIMAL(8,2) GENERATED ALWAYS AS (a / 7) STORED)");
    MySQLCommunityServer db;
    db.Host(s.host);
    db.UserName(s.user);
    db.Password(s.password);
    db.DatabaseName(scratch.Name());
    ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
    auto fields = db.FieldSchema("g");
    ASSERT_NE(fields, nullptr) << db.ErrorMessage();
    // Codes follow the declared type alone: b is generated and a is plain, yet both are INT and
    // both expect 3.
    EXPECT_EQ(FieldList(fields), (Fields{{"a", 3}, {"b", 3}, {"c", 5}, {"d", 7}, {"e", 19}, {"f", 8}, {"h", 13}}));
}

} // namespace
