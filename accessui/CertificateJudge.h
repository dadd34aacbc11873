// The fitness and trust check of the certificate rows of the add-access
// dialog, shared by its certificate and directory tabs. A certificate is
// first checked for its fitness to wrap a key (CheckCertForEncryption); a fit
// one is then judged by a trust engine unless the machine policy
// DisableCertChainControl switches chain control off. The outcome gives the
// row its state (1 trusted, 2 with a warning, 3 error) and its tool tip.
//
// Authorities met in the same file or answer are handed to the engine as
// possible issuers before the other certificates are judged, so that a chain
// can be built from them. GUI thread only.
#pragma once

#include <cstdint>

#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/types.h"

struct iCertApi;
struct iVQTrust;
struct CertificateRow;
class CCertificateTableWidget;

class CCertificateJudge {
public:
    CCertificateJudge() = default;
    ~CCertificateJudge();
    CCertificateJudge(const CCertificateJudge&) = delete;
    CCertificateJudge& operator=(const CCertificateJudge&) = delete;

    // Reads DisableCertChainControl and, unless it is set, creates the trust
    // engine: for a container's accesses (trustMode 5) with the container's
    // extended-key-usage list, otherwise with the general one. A failure is
    // kept as the status of every row that needs the engine.
    void Init(uint32_t trustMode);

    bool ChainControlDisabled() const { return chainControlDisabled_; }
    iVQTrust* Trust() const { return trust_; }
    HRESULT TrustStatus() const { return trustStatus_; }

    // Decodes der into a new certificate object and checks its fitness.
    // *checkStatus receives the check's status (S_VQASN_CERT_IS_AN_AUTHORITY
    // for an authority); the failure to decode or check is returned.
    static HRESULT LoadCertificate(CountedString der, iCertApi** certificate, int* usable,
                                   HRESULT* checkStatus);
    // Hands the DER of an authority to the engine as a possible issuer.
    void AddChainCertificate(CountedString der);

    // Judges a new row (certificate, der and usable filled) whose fitness check
    // answered checkStatus: an authority goes to the engine first; a usable
    // certificate is evaluated (or, with chain control off, marked not judged
    // with its text); anything else becomes an error row with the message of
    // the status. The verdict arrives before this returns; table receives the
    // update of a row it already holds.
    void JudgeNewRow(CertificateRow* row, HRESULT checkStatus, CCertificateTableWidget* table);
    // Runs the row's evaluation again with refreshed policy values; only for
    // a usable row with chain control on and an engine. S_FALSE when the row
    // is not re-checked.
    HRESULT ReCheckRow(CertificateRow* row, CCertificateTableWidget* table);

    // Makes the row an error row with the message of status; the fitness
    // check's verdicts (S_VQASN_CERT_...) say in words why the certificate
    // cannot be used.
    static void MakeErrorRow(CertificateRow* row, HRESULT status);

private:
    HRESULT Evaluate(CertificateRow* row, CCertificateTableWidget* table);

    bool chainControlDisabled_ = false;
    iVQTrust* trust_ = nullptr;
    HRESULT trustStatus_ = S_OK;
};
