/*
 * Reads a Qt item model back as flat records and builds the values tests compare them with.
 * ReadRows walks the tree depth first and passes each tool tip through ShownTip; Outline prints
 * the rows as an indented tree. TileImage, Text, Format and DateLine produce the expected icons
 * and catalogue strings. ModelTest's SetUp creates the application and catalogue these helpers
 * need.
 */
#include "tests/accessui/accessesmodel_fixture.h"

#include <QBrush>
#include <QColor>
#include <QIcon>
#include <QTextDocument>

#include "runtime/catalogue.h"

namespace modeltest {

namespace {

// What a tool tip shows: Qt renders text that looks like markup as rich text.
QString ShownTip(const QString& tip) {
    // Text that Qt would not treat as markup is returned as it is.
    if (!Qt::mightBeRichText(tip))
        return tip;
    QTextDocument document;
    document.setHtml(tip);
    QString plain = document.toPlainText();
    // Line breaks from the markup come back as U+2028. Turning them into '\n' lets tests split
    // rich and plain tips the same way.
    plain.replace(QChar(QChar::LineSeparator), QLatin1Char('\n'));
    return plain;
}

} // namespace

std::vector<Row> ReadRows(QAbstractItemModel* model, const QModelIndex& parent, int depth) {
    std::vector<Row> rows;
    const int count = model->rowCount(parent);
    for (int i = 0; i < count; ++i) {
        const QModelIndex index = model->index(i, 0, parent);
        Row row;
        row.depth = depth;
        row.name = index.data(Qt::DisplayRole).toString();
        const QVariant decoration = index.data(Qt::DecorationRole);
        if (decoration.canConvert<QIcon>()) {
            const QIcon icon = decoration.value<QIcon>();
            if (!icon.isNull())
                row.icon = icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
        }
        const QVariant colour = index.data(Qt::ForegroundRole);
        // Only the exact colour (0, 128, 0) counts. A row with no foreground role reads as not
        // green.
        row.green = colour.isValid() && colour.value<QColor>() == QColor(0, 128, 0);
        row.tip = ShownTip(index.data(Qt::ToolTipRole).toString());
        row.children = model->rowCount(index);
        rows.push_back(row);
        // A row's descendants follow it at once, so the list is in pre-order.
        std::vector<Row> below = ReadRows(model, index, depth + 1);
        rows.insert(rows.end(), below.begin(), below.end());
    }
    return rows;
}

std::string Outline(const std::vector<Row>& rows) {
    std::string out;
    for (const Row& row : rows)
        out += std::string(2 * (row.depth - 1), ' ') + row.name.toStdString() + "\n";
    return out;
}

QImage TileImage(int n) {
    static const QImage strip(VYN_SOURCE_DIR "/resources/images/KCImageList16.png");
    // Tile n starts at x = 16n, so tile 3 covers x 48 to 63.
    return strip.copy(n * 16, 0, 16, 16).convertToFormat(QImage::Format_ARGB32);
}

QString Text(uint32_t id) {
    QString text;
    LoadResQString(id, &text);
    return text;
}

QString Format(uint32_t id, const QString& argument) {
    const std::wstring wide = argument.toStdWString();
    WCHAR* text = FormatCatalogString(id, wide.c_str());
    const QString out = QString::fromWCharArray(text);
    // The text is copied into a QString before the catalogue's allocation is freed.
    FreeCatalogString(text);
    return out;
}

QString DateLine(uint32_t id, uint64_t fileTime) {
    return Format(id, QString::fromWCharArray(FormatDateStatic(&fileTime)));
}

void ModelTest::SetUp() {
    widgetstest::EnsureApp();
    catalogue_ = std::make_unique<widgetstest::CatalogueOver>(VYN_SOURCE_DIR "/resources");
}

void ModelTest::TearDown() {
    catalogue_.reset();
}

} // namespace modeltest
