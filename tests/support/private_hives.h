// A private machine configuration directory and home for one test: /etc/tolva
// is redirected to <dir>/etc, HOME points at <dir>/home (with its ".tolva"),
// and the registry-style store uses the default hive files under those two,
// with the product key "vyn_free". Everything is put back when the holder goes.
#pragma once

#include <string>

namespace vyntest {

class ScopedPrivateHives {
public:
    // dir must outlive the holder.
    explicit ScopedPrivateHives(const std::string& dir);
    ~ScopedPrivateHives();
    ScopedPrivateHives(const ScopedPrivateHives&) = delete;
    ScopedPrivateHives& operator=(const ScopedPrivateHives&) = delete;

    const std::string& etc() const { return etc_; }
    const std::string& home() const { return home_; }
    // <home>/.tolva/tolva.registry
    std::string userHive() const { return home_ + "/.tolva/tolva.registry"; }
    bool ok() const { return ok_; }

private:
    std::string etc_, home_;
    std::string oldHome_;
    bool hadHome_ = false;
    bool ok_ = false;
    std::wstring machine_, user_, users_;
};

} // namespace vyntest
