#pragma once

// The texts of the message keys that the System, Network, GPIO tools and
// remote-unit voucher pages share: each form of those pages answers with
// a key of one table, and each of the pages shows the text of any key, so
// a key keeps its text whichever page an answer leads to.

#include <map>
#include <string>

#include "admin/pages.h"

namespace quillet::quillet_admin {

// Every shared key with its text: the System page's own keys merged with
// the network, GPIO and remote-unit voucher areas' tables. Built on first
// use.
const MessageTables& system_messages();
const std::map<std::string, std::string>& SYSTEM_FLASH_MESSAGES();
const std::map<std::string, std::string>& SYSTEM_ERROR_MESSAGES();

// The areas' own tables, merged above.
const MessageTables& network_messages();
extern const MessageTables GPIO_MESSAGES;

}  // namespace quillet::quillet_admin
