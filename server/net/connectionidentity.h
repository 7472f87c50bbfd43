#pragma once
// Who is on one connection: what its CServerSoc learns from "LOGIN" and "PASSW". Kept by the
// connection's CUserThread and handed to its socket; touched only on the connection's thread.

namespace ryx {

struct ConnectionIdentity
{
    char m_szLogin[34] = {};    // from the last "LOGIN"
    char m_szPassword[34] = {}; // from the last "PASSW"; wiped once it is checked
    int m_nUserId = 0;
    bool m_bAuthorized = false;
};

} // namespace ryx
