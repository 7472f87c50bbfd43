/*
 * Builds one row for each server key that the Common page leaves out and moves values between
 * those rows and the sheet's edits. The constructor walks the key table, then makes and fills a
 * CKeyField per key and keeps it in m_fields; UpdateData later walks m_fields in either direction.
 * A field finds its stored value by key name through Edits().ServerKey, so no reference to the
 * value is kept in between.
 */
#include "server/ui/pageserver.h"

#include "server/config/serverkeys.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cstring>

namespace ryx {

namespace {

// The Common page's keys.
bool OnCommonPage(const char* name)
{
    // The comparison is exact, case included. A key named here gets no row on this page, and Field
    // returns null for it.
    for (const char* common : {"Port", "WriteLog", "VssLogin", "VssPassword", "ClientBuild", "ClientUrl"})
        if (std::strcmp(name, common) == 0)
            return true;
    return false;
}

} // namespace

CRyxCfgPageServer::CRyxCfgPageServer(CRyxConfigSheet* sheet) : CRyxCfgPage(sheet, QStringLiteral("Server"))
{
    setObjectName(QStringLiteral("pageServer"));
    auto* outer = new QGroupBox(QStringLiteral("Server settings"), this);
    auto* scroll = new QScrollArea(outer);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* inner = new QWidget(scroll);
    auto* form = new QFormLayout(inner);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    for (const BoundKey<ServerConfig>& key : ServerKeys()) {
        if (OnCommonPage(key.info.name))
            continue;
        auto field = std::make_unique<CKeyField>(key.info, inner);
        QString help = QString::fromUtf8(key.info.help);
        if (key.info.needsRestart)
            help += QStringLiteral(" (at the next start)");
        auto* note = new QLabel(help, inner);
        note->setWordWrap(true);
        note->setForegroundRole(QPalette::PlaceholderText);
        auto* cell = new QVBoxLayout;
        cell->setSpacing(0);
        cell->addWidget(field->Control());
        cell->addWidget(note);
        // A field without a label of its own still gets an empty one, which keeps its control in
        // the same column as the others.
        if (field->Label() != nullptr)
            form->addRow(field->Label(), cell);
        else
            form->addRow(QString(), cell);
        // Filled during construction, so a save that comes before any load writes these values
        // back and not blanks.
        const ConfigEdits::KeyValue& value = Edits().ServerKey(key.info.name);
        if (key.info.IsNumber())
            field->SetNumber(value.number);
        else
            field->SetText(value.text);
        m_fields.push_back(std::move(field));
    }
    scroll->setWidget(inner);
    auto* outerLayout = new QVBoxLayout(outer);
    outerLayout->addWidget(scroll);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(outer);
}

CRyxCfgPageServer::~CRyxCfgPageServer() = default;

// The field stays owned by m_fields; the caller must not delete it.
CKeyField* CRyxCfgPageServer::Field(const char* name) const
{
    for (const auto& field : m_fields)
        if (std::strcmp(field->Info().name, name) == 0)
            return field.get();
    return nullptr;
}

bool CRyxCfgPageServer::UpdateData(bool save)
{
    for (const auto& field : m_fields) {
        ConfigEdits::KeyValue& value = Edits().ServerKey(field->Info().name);
        // Saving takes both number and text whatever the kind of key, while loading picks the one
        // that IsNumber names.
        if (save) {
            value.number = field->Number();
            value.text = field->Text();
        } else if (field->Info().IsNumber()) {
            field->SetNumber(value.number);
        } else {
            field->SetText(value.text);
        }
    }
    return true;
}

} // namespace ryx
