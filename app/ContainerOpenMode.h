// How an opened container is shown: a secure-mail container as a mail tab
// (the open-mail action, drops, the command line) or always as a container
// tab (the open-container action). It travels unchanged through the opening
// job and back to the container tabs widget.
#pragma once

#include <QMetaType>

class CContainerOpenMode {
public:
    enum eOpenMode : int {
        eOpenMail = 0,
        eOpenContainer = 1,
    };
};

Q_DECLARE_METATYPE(CContainerOpenMode::eOpenMode)
