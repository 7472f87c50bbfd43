#pragma once
// "Server": every [Server] key the Common page does not show (limits, TLS, the compile farm,
// the window's own), each from its key table row with its limits; keys added to the table
// appear here by themselves.

#include "server/ui/configsheet.h"
#include "server/ui/keyfield.h"

#include <memory>
#include <vector>

namespace ryx {

class CRyxCfgPageServer : public CRyxCfgPage
{
    Q_OBJECT
public:
    explicit CRyxCfgPageServer(CRyxConfigSheet* sheet);
    ~CRyxCfgPageServer() override;
    bool UpdateData(bool save) override;

    // The field of key `name`, or null.
    CKeyField* Field(const char* name) const;

private:
    std::vector<std::unique_ptr<CKeyField>> m_fields;
};

} // namespace ryx
