#include "app/BrowserWorker.h"

#include <QAbstractItemModel>
#include <QPersistentModelIndex>

#include <cstdlib>

CBrowserWorker::CBrowserWorker() {
    // Queued signals need the names of the types they carry; a worker may be
    // the first to send them.
    qRegisterMetaType<WCHAR*>("WCHAR *");
    qRegisterMetaType<HRESULT>("HRESULT");
    qRegisterMetaType<BOOL>("BOOL");
    qRegisterMetaType<QList<QPersistentModelIndex>>("QList<QPersistentModelIndex>");
    qRegisterMetaType<QAbstractItemModel::LayoutChangeHint>("QAbstractItemModel::LayoutChangeHint");
    qRegisterMetaType<GUID>("GUID");
}

CBrowserWorker::~CBrowserWorker() {
    free(m_searchPattern);
    free(m_searchFolder);
    free(m_ids);
}

void CBrowserWorker::run() {}
