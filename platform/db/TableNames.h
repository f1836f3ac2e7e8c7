#pragma once
// Which of a database's tables a name means.
//
// The comparison matches table names with TextEquals, which ignores letter case, so
// every driver must find a table by the same rule, or a table that Compare matched
// would then be "not found" when its fields are read:
//  - a table spelt exactly (byte for byte) as asked is always the one meant;
//  - otherwise the one table that TextEquals calls equal to the name;
//  - when no table is spelt exactly and several are equal to the name by letter case
//    only (possible on MariaDB with case-sensitive table names, or in SQLite for
//    names that differ outside ASCII), the name is ambiguous: no table is picked, and
//    the caller reports it with AmbiguousTableMessage.
#include <string>
#include <vector>

namespace platform {

struct TableNameMatch {
    enum class Kind { Found, NotFound, Ambiguous };
    Kind kind = Kind::NotFound;
    std::string name;                    // the table meant, when Found
    std::vector<std::string> candidates; // the tables equal by letter case, when Ambiguous
};

// Resolves `wanted` among `tables` (each name once) by the rule above.
TableNameMatch ResolveTableName(const std::string& wanted, const std::vector<std::string>& tables);

// The message for an ambiguous name, naming the candidates; `where` ends the first
// sentence (for example "in database \"shop\"").
std::string AmbiguousTableMessage(const std::string& wanted, const std::vector<std::string>& candidates,
                                  const std::string& where);

} // namespace platform
