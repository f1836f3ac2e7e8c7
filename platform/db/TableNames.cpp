/*
 * Resolves a table name against a database's table list by the exact-then-letter-case rule, and
 * builds the messages for ambiguous names and for names longer than kMaxNameBytes. The length
 * checks return an empty string when every name fits, and otherwise the message for the first name
 * that does not. The message builders share one text for the length, the start of the name and the
 * limit, so every driver reports an overlong name the same way.
 */
#include "platform/db/TableNames.h"

#include "platform/text/Text.h"

namespace platform {

TableNameMatch ResolveTableName(const std::string& wanted, const std::vector<std::string>& tables)
{
    TableNameMatch match;
    for (const auto& t : tables) {
        // An exact spelling wins at once, even when letter-case matches were gathered before it.
        if (t == wanted) {
            match.kind = TableNameMatch::Kind::Found;
            match.name = t;
            match.candidates.clear();
            return match;
        }
        // Names that differ only in letter case are gathered, in list order, until the whole list
        // is seen.
        if (TextEquals(t, wanted))
            match.candidates.push_back(t);
    }
    // For wanted "users": with tables "Users" and "USERS" the result is Ambiguous with both names,
    // with only "Users" it is Found "Users", and with neither it stays NotFound.
    if (match.candidates.size() == 1) {
        match.kind = TableNameMatch::Kind::Found;
        match.name = match.candidates.front();
        match.candidates.clear();
    } else if (match.candidates.size() > 1) {
        match.kind = TableNameMatch::Kind::Ambiguous;
    }
    return match;
}

std::string AmbiguousTableMessage(const std::string& wanted, const std::vector<std::string>& candidates,
                                  const std::string& where)
{
    std::string list;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (i > 0)
            list += i + 1 == candidates.size() ? " and " : ", ";
        list += "\"" + candidates[i] + "\"";
    }
    return "There is no table named exactly \"" + wanted + "\" " + where + ", and several differ from it only in"
           " letter case (" + list + "), so its fields are not compared.";
}

namespace {

// Only the start of the name is shown, cut between characters.
std::string LengthAndStart(const std::string& name)
{
    return " is " + std::to_string(name.size()) + " bytes long (it begins \"" + CapServerText(name, 64)
        + "\"); names longer than " + std::to_string(kMaxNameBytes) + " bytes are not accepted";
}

std::string NameTooLongMessage(const std::string& name, const std::string& what, const std::string& where)
{
    return "A " + what + " name " + where + LengthAndStart(name) + ", so the list was not read.";
}

} // namespace

std::string CheckAskedTableName(const std::string& table)
{
    // A name of exactly 4096 bytes passes, and one of 4097 bytes is refused.
    if (table.size() <= kMaxNameBytes)
        return "";
    return "The table name asked for" + LengthAndStart(table) + ", so no table of that name was looked for.";
}

std::string CheckNameLengths(const std::vector<std::string>& names, const std::string& what,
                             const std::string& where)
{
    for (const auto& name : names) {
        if (name.size() > kMaxNameBytes)
            return NameTooLongMessage(name, what, where);
    }
    return "";
}

std::string CheckNameLengths(const std::vector<RecordSet::Row>& rows, size_t column, const std::string& what,
                             const std::string& where)
{
    for (const auto& row : rows) {
        // Short rows and cells that are not text, such as nil, are skipped, so only text names are
        // measured.
        if (column < row.size() && row[column].GetKind() == Variant::Kind::Text
            && row[column].AsText().size() > kMaxNameBytes)
            return NameTooLongMessage(row[column].AsText(), what, where);
    }
    return "";
}

} // namespace platform
