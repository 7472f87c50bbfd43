#pragma once
// The keys of RyxServer.ini, one table per section: [Server], [Projects], [Users], [Rights].
// The reader and the writer of ServerConfig walk them; the preferences pages take their limits
// from them, and docs/settings.md is checked against them.

#include "common/settings/keytable.h"
#include "server/config/serverconfig.h"

#include <vector>

namespace ryx {

const std::vector<BoundKey<ServerConfig>>& ServerKeys();
// Indexed keys: "Id 1", "Name 1", ...
const std::vector<BoundKey<ProjectInfo>>& ProjectKeys();
const std::vector<BoundKey<UserInfo>>& UserKeys();
// One row: the key "USERID-PROJECTID", the permission.
const std::vector<BoundKey<RightInfo>>& RightKeys();

// Every key of the four sections, in the file's order.
const std::vector<const KeyInfo*>& AllServerKeys();
// The key `name` of `section` (the word alone for indexed keys: "Name"), or null.
const KeyInfo* FindServerKey(const char* section, const char* name);
// An IPv4 or IPv6 address in its usual notation ("127.0.0.1", "::1"), as ListenAddress takes.
bool IsIpAddress(const QByteArray& text);
// The longest text an edit box of that key takes (the field's capacity); 0 for an unknown key.
int ServerKeyMaxLength(const char* section, const char* name);

} // namespace ryx
