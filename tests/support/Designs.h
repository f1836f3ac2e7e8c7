#pragma once
// One table design written for several engines: SQLite (and so the CubeSQL test
// server) quotes names with '"', MariaDB with '`'.
#include <string>
#include <vector>

namespace testing_support {

struct DesignField {
    std::string name, type;
    std::string label = {}; // the type's label as the window shows it, where a test needs it
};
struct DesignTable {
    std::string name;
    std::vector<DesignField> fields;
};

// CREATE TABLE statements, one a line, with every name quoted by `quote` (doubled inside).
inline std::string CreateSql(const std::vector<DesignTable>& design, char quote)
{
    auto q = [quote](const std::string& name) {
        std::string out(1, quote);
        for (char ch : name) {
            out += ch;
            if (ch == quote)
                out += ch;
        }
        return out + quote;
    };
    std::string sql;
    for (const DesignTable& t : design) {
        sql += "CREATE TABLE " + q(t.name) + " (";
        for (size_t i = 0; i < t.fields.size(); ++i)
            sql += (i ? ", " : "") + q(t.fields[i].name) + " " + t.fields[i].type;
        sql += ");\n";
    }
    return sql;
}

} // namespace testing_support
