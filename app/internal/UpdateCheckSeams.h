// The update check's pieces that tests reach: the request address as the
// settings make it, the system text sent with it, the check of the version
// text the service answers, and the seams through which a test trusts its own
// certification authority and shortens the wait for an answer.
#pragma once
#ifndef VYN_INTERNAL_APP
#error "this header is internal to vyn_app"
#endif

#include <QString>
#include <QUrl>

// The address asked: the service address setting (scheme forced to https)
// with the path and query of the question, at the port setting (443 when
// unset or out of range).
QUrl UpdateCheckRequestUrl(const QString& productType);

// The system text of the toolkit's operating-system product type.
QString UpdateCheckSystemText(const QString& productType);

// True for a version text the check hands out (see app/UpdateCheck.h).
bool IsUpdateVersionText(const QString& text);

// Certificates (a PEM file) trusted besides the system's authorities, for the
// following checks; an empty path removes them. false when the file holds no
// certificate (nothing changes then).
bool SetUpdateCheckExtraCaFileForTesting(const QString& pemFile);

// The wait for the answer in milliseconds; 0 restores the 30000 ms.
void SetUpdateCheckTimeoutForTesting(int milliseconds);
