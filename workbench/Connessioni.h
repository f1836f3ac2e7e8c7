#pragma once
// The connection of each panel and its set-up, and the helpers that copy what a
// database reports into the panels' lists.
#include "platform/app/FolderItem.h"
#include "platform/db/Database.h"
#include "platform/db/RecordSet.h"
#include "platform/ui/Controls.h"

#include <cstdint>
#include <memory>
#include <string>

// The connection of panel 1 and of panel 2. Empty until the first set-up that makes
// an object; only ImpostaConnessioneDB1 and ImpostaConnessioneDB2 change them.
extern std::shared_ptr<platform::Database> DB1Connection;
extern std::shared_ptr<platform::Database> DB2Connection;

// Sets up the panel's connection from the panel's texts, kind and chosen SQLite file.
// True: the reference holds an object for the kind, its settings applied, not
// connected. False: the set-up failed (its message, if it has one, was shown) and the
// reference is unchanged.
bool ImpostaConnessioneDB1(const std::string& server, const std::string& database, const std::string& user,
                           const std::string& password, const std::string& kind, const platform::FolderItemPtr& file);
bool ImpostaConnessioneDB2(const std::string& server, const std::string& database, const std::string& user,
                           const std::string& password, const std::string& kind, const platform::FolderItemPtr& file);

// Closes both panels' connections and lets go of them. Run when the program quits, so
// that they are closed while the drivers and the libraries under them all still work.
void RilasciaConnessioni();

// Copies a table list into a panel's table list: column 1 into cell 0, further
// columns into the next cells.
void popolalista(platform::RecordSet& rs, platform::Listbox& list);

// The label of a field type code ("5-Text or VarChar", ..., "Unknown").
std::string DescrizioneTipoCampo(int64_t code);
