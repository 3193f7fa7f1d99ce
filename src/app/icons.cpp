#include "app/icons.hpp"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStyle>

namespace vantorial::app {
namespace {

QIcon Standard(QStyle::StandardPixmap p) { return QApplication::style()->standardIcon(p); }

// A cloud crossed out: the style has no picture for working offline.
QIcon OfflinePicture() {
    QIcon icon;
    for (int size : {16, 24, 32, 48}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(size / 24.0, size / 24.0);
        QPainterPath cloud;
        cloud.addEllipse(QRectF(3, 9, 8, 8));
        cloud.addEllipse(QRectF(7, 5, 10, 10));
        cloud.addEllipse(QRectF(13, 9, 8, 8));
        cloud.addRoundedRect(QRectF(7, 11, 10, 6), 1, 1);
        cloud.setFillRule(Qt::WindingFill);
        p.setPen(QPen(QColor(0x2f, 0x5f, 0x9f), 1.2));
        p.setBrush(QColor(0xa8, 0xc8, 0xf0));
        p.drawPath(cloud.simplified());
        p.setPen(QPen(QColor(0xc0, 0x30, 0x30), 2.2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(4, 20), QPointF(20, 3));
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace

QIcon EndpointPicture() { return Standard(QStyle::SP_DirIcon); }
QIcon ProviderPicture() { return Standard(QStyle::SP_DriveNetIcon); }

QIcon CommandIcon(CommandPicture picture) {
    switch (picture) {
        case CommandPicture::Analyze: return Standard(QStyle::SP_FileDialogContentsView);
        case CommandPicture::Cancel: return Standard(QStyle::SP_BrowserStop);
        case CommandPicture::Offline: return OfflinePicture();
        case CommandPicture::About: return Standard(QStyle::SP_MessageBoxInformation);
        case CommandPicture::Add: return Standard(QStyle::SP_FileDialogNewFolder);
        case CommandPicture::Delete: return Standard(QStyle::SP_TrashIcon);
        case CommandPicture::Refresh: return Standard(QStyle::SP_BrowserReload);
    }
    return {};
}

}  // namespace vantorial::app
