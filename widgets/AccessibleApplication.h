// The application as a screen reader finds it. A screen reader walks down
// from the application's accessible interface (the root of the program on
// the AT-SPI bus), and Qt's own interface lists the top-level windows but
// leaves every popup window out: a context menu or a button's menu, which
// names the application as its parent, was never found by that walk while
// it showed. The interface installed here lists, after Qt's windows, every
// shown popup whose accessible parent is the application; a submenu stays
// below the entry that opened it, where Qt already puts it.
#pragma once

// Makes the application's accessible interface the one above. Call it before
// the first window shows; an interface of the application made earlier (a
// test's application already walked) is replaced. Idempotent.
void InstallAccessibleApplication();
