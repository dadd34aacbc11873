#include "wizards/WPgIntro.h"

#include <QLayout>
#include <QString>
#include <QWizard>

#include <cstdlib>

#include "runtime/catalogue.h"
#include "runtime/strings.h"
#include "widgets/QtUIHelpers.h"
#include "widgets/ResizeableHeader.h"

HRESULT CVQUI_WPG_CWPgIntro_Datas::SetText(const WCHAR* value) {
    WCHAR* copy = nullptr;
    if (value != nullptr) {
        const HRESULT hr = WideStrDup(value, &copy);
        if (FAILED(hr))
            return hr;
    }
    free(text);
    text = copy;
    return S_OK;
}

HRESULT VQUI_WPG_WPgIntroImpl::BuildPage() {
    HRESULT hr = LoadUiById(kResFormWPgIntro, this);
    if (FAILED(hr))
        return hr;
    QLayout* headerLayout = findChild<QLayout*>(QStringLiteral("headerLayout"));
    if (headerLayout == nullptr)
        return E_QT_OBJECT_NOT_FOUND;
    CResizeableHeader* header = new CResizeableHeader(this);
    // A banner that cannot be drawn leaves an empty band: the page still works.
    (void)header->SetHeaderImages(kResImageWizardHeader, kResImageWizardHeaderFiller);
    headerLayout->addWidget(header);
    ShowChosenHeadings(m_datas.titleId, m_datas.subtitleId);
    return ShowText();
}

HRESULT VQUI_WPG_WPgIntroImpl::ShowText() {
    const HRESULT hr = SetChildLabelText(m_datas.text != nullptr ? m_datas.text : L"", this,
                                         "IntroLabel", nullptr, Qt::ElideNone);
    return hr > 0 ? S_OK : hr;
}

void VQUI_WPG_WPgIntroImpl::initializePage() {
    // Under another id than 200 the page closes a wizard that wrote its text
    // and chose its headings after the page was built.
    if (wizard() != nullptr && wizard()->currentId() != 200) {
        if (FAILED(ShowText()))
            return;
        ShowChosenHeadings(m_datas.titleId, m_datas.subtitleId);
    }
    QWizardPage::initializePage();
}

HRESULT CreateIntroPage(iVQWizPage** page) {
    return CreateWizPage<VQUI_WPG_WPgIntroImpl>(page);
}
