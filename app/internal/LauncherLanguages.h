// The launcher's language table: the system locale's language as an LCID and
// an LCID's Qt locale name (for Qt's own translation file "qt_<name>"); and
// the translators of a language in use.
#pragma once
#ifndef VYN_INTERNAL_APP
#error "this header is internal to vyn_app"
#endif

#include <QLocale>
#include <QString>

#include <cstdint>

#include "runtime/types.h"

class QObject;
class QTranslator;

// 1033 for a language without a translation.
uint32_t LcidForQtLanguage(QLocale::Language language);
// "en_US" for an LCID without a translation.
QString QtLocaleNameForLcid(uint32_t lcid);

// The translators of the language in use: the program's translation file
// (a resource, when one ships) and Qt's own translation of its standard
// dialogs, which the system's Qt translations hold where they are installed
// ("qt_<locale>", else "qtbase_<locale>" in Qt's translations directory).
// Either may be missing: the texts they would translate stay in English.
class CLanguageTranslators {
public:
    explicit CLanguageTranslators(QObject* parent) : parent_(parent) {}
    ~CLanguageTranslators() { Remove(); }
    CLanguageTranslators(const CLanguageTranslators&) = delete;
    CLanguageTranslators& operator=(const CLanguageTranslators&) = delete;

    // Replaces the installed translators with those of lcid (resourceId: the
    // program's translation resource, 0 for none). Nothing is installed for
    // English (1033).
    void Install(int resourceId, uint32_t lcid);
    void Remove();
    bool HasProgramTranslator() const { return appTranslator_ != nullptr; }
    bool HasQtTranslator() const { return qtTranslator_ != nullptr; }
    // Where Qt's own translations are looked for (tests name another folder).
    void SetQtTranslationsDir(const QString& dir) { qtDir_ = dir; }

private:
    QObject* parent_;
    QString qtDir_;
    QTranslator* appTranslator_ = nullptr;
    QTranslator* qtTranslator_ = nullptr;
    BYTE* translationData_ = nullptr;
};
