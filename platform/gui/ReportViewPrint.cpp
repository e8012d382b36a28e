// Printing of a report view: header lines, column captions, the rows as the
// screen shows them, footer lines; the columns scaled to the page width.
#include <QFontMetrics>
#include <QHeaderView>
#include <QPageLayout>
#include <QPainter>
#include <QPrinter>
#include <algorithm>
#include <stdexcept>

#include "platform/gui/ReportView.h"

namespace {

struct TPrintLine {
  int group = -1;  // a group line when sourceRow < 0
  int sourceRow = -1;
};

// Draws one header or footer line: left text at the left edge, right text
// against the right edge, each in its own weight.
void DrawSideTexts(QPainter& painter, const QFont& font, const QRectF& box,
                   const TReportPrintSettings::TLine& line) {
  QFont left = font;
  left.setBold(line.leftBold);
  painter.setFont(left);
  painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, line.left);
  QFont right = font;
  right.setBold(line.rightBold);
  painter.setFont(right);
  painter.drawText(box, Qt::AlignRight | Qt::AlignVCenter, line.right);
  painter.setFont(font);
}

}  // namespace

bool TReportView::Print(QPrinter& printer, const TReportPrintSettings& settings) {
  CaptureLayout();
  const TReportGroupingModel& model = *model_;

  // What goes on paper: the selected rows when several are, else the rows as
  // expanded or collapsed on the screen.
  std::vector<TPrintLine> lines;
  std::vector<int> sortedSelected = SelectedRows();
  const bool onlySelected = sortedSelected.size() >= 2;
  std::sort(sortedSelected.begin(), sortedSelected.end());
  auto isSelected = [&](int row) {
    return std::binary_search(sortedSelected.begin(), sortedSelected.end(), row);
  };
  if (model.Grouped()) {
    for (int g = 0; g < model.GroupCount(); ++g) {
      const std::vector<int>& rows = model.GroupRows(g);
      if (onlySelected) {
        if (std::none_of(rows.begin(), rows.end(), isSelected)) continue;
        lines.push_back({g, -1});
        for (int r : rows) {
          if (isSelected(r)) lines.push_back({g, r});
        }
        continue;
      }
      lines.push_back({g, -1});
      if (isExpanded(model.index(g, 0))) {
        for (int r : rows) lines.push_back({g, r});
      }
    }
  } else {
    for (int r : model.RowsInOrder()) {
      if (!onlySelected || isSelected(r)) lines.push_back({-1, r});
    }
  }

  printer.setDocName(settings.jobTitle);
  const double m = settings.marginMm;
  printer.setPageMargins(QMarginsF(m, m, m, m), QPageLayout::Millimeter);
  QPainter painter;
  if (!painter.begin(&printer)) throw std::runtime_error("report view: the printer could not be started");
  QFont font(settings.fontFamily, settings.fontPointSize);
  painter.setFont(font);
  // The painter's origin is the top left of the area inside the margins.
  const QRectF page(QPointF(0, 0), printer.pageLayout().paintRectPixels(printer.resolution()).size());
  const QFontMetricsF metrics(font, &printer);
  const double lineHeight = metrics.height() * 1.25;

  // Screen widths in the on-screen column order, scaled to fill the page.
  std::vector<int> columns;
  for (int visual = 0; visual < header()->count(); ++visual) {
    const int logical = header()->logicalIndex(visual);
    if (logical >= 0 && logical < model.columnCount()) columns.push_back(logical);
  }
  double screenWidth = 0;
  for (int c : columns) screenWidth += std::max(1, header()->sectionSize(c));
  const double indent = model.Grouped() ? metrics.horizontalAdvance(QStringLiteral("MM")) : 0;
  const double scale = screenWidth > 0 ? (page.width() - indent) / screenWidth : 1;

  const double top = settings.headerLines * lineHeight + lineHeight * 1.5;  // header, captions, gap
  const double bottom = settings.footerLines * lineHeight;
  const int perPage = std::max(1, static_cast<int>((page.height() - top - bottom) / lineHeight));
  const int pageCount = std::max(1, static_cast<int>((lines.size() + perPage - 1) / perPage));

  printedPages_ = 0;
  for (int p = 0; p < pageCount; ++p) {
    if (settings.progress && !settings.progress(p, pageCount)) {
      // Ended, not aborted: a print preview's engine frees its pages on
      // abort and again when it goes. What becomes of the pages drawn so
      // far (a file of them, say) is the caller's.
      painter.end();
      return false;
    }
    if (p > 0) printer.newPage();
    printedPages_ = p + 1;
    const int pageNo = p + 1;
    for (int l = 0; l < settings.headerLines; ++l) {
      TReportPrintSettings::TLine text;
      if (settings.header) settings.header(l, pageNo, pageCount, text);
      DrawSideTexts(painter, font, QRectF(0, l * lineHeight, page.width(), lineHeight), text);
    }
    QFont bold = font;
    bold.setBold(true);
    painter.setFont(bold);
    double x = indent;
    const double captionY = settings.headerLines * lineHeight;
    for (int c : columns) {
      const double w = std::max(1, header()->sectionSize(c)) * scale;
      const QString caption = model.headerData(c, Qt::Horizontal).toString();
      painter.drawText(QRectF(x, captionY, w, lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                       metrics.elidedText(caption, Qt::ElideRight, w - 2));
      x += w;
    }
    painter.drawLine(QPointF(0, captionY + lineHeight), QPointF(page.width(), captionY + lineHeight));
    painter.setFont(font);

    const size_t first = static_cast<size_t>(p) * static_cast<size_t>(perPage);
    const size_t last = std::min(lines.size(), first + static_cast<size_t>(perPage));
    double y = top;
    for (size_t i = first; i < last; ++i, y += lineHeight) {
      const TPrintLine& line = lines[i];
      if (line.sourceRow < 0) {
        painter.setFont(bold);
        painter.drawText(QRectF(0, y, page.width(), lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                         model.data(model.index(line.group, 0)).toString());
        painter.setFont(font);
        continue;
      }
      const QModelIndex node = model.IndexOfRow(line.sourceRow);
      x = indent;
      for (int c : columns) {
        const double w = std::max(1, header()->sectionSize(c)) * scale;
        const QString text = model.data(node.siblingAtColumn(c)).toString();
        painter.drawText(QRectF(x, y, w, lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                         metrics.elidedText(text, Qt::ElideRight, w - 2));
        x += w;
      }
    }
    for (int l = 0; l < settings.footerLines; ++l) {
      TReportPrintSettings::TLine text;
      if (settings.footer) settings.footer(l, pageNo, pageCount, text);
      const double fy = page.height() - (settings.footerLines - l) * lineHeight;
      DrawSideTexts(painter, font, QRectF(0, fy, page.width(), lineHeight), text);
    }
  }
  painter.end();
  printedPages_ = pageCount;
  if (settings.progress) settings.progress(pageCount, pageCount);
  return true;
}
