// The launcher's language table: the system locale's language as an LCID and
// an LCID's Qt locale name (for Qt's own translation file "qt_<name>").
#pragma once
#ifndef VYN_INTERNAL_APP
#error "this header is internal to vyn_app"
#endif

#include <QLocale>
#include <QString>

#include <cstdint>

// 1033 for a language without a translation.
uint32_t LcidForQtLanguage(QLocale::Language language);
// "en_US" for an LCID without a translation.
QString QtLocaleNameForLcid(uint32_t lcid);
