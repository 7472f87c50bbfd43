/*
 * Makes the icons of the server windows, building a new QIcon on each call. The program icon is
 * drawn in any case; the others go through Themed, which draws just when the desktop theme has no
 * icon of that name. Each drawing is a function of a painter and a pixel size, with all measures
 * derived from that size, so the same code serves every resolution. Pixmaps are painted here, so
 * the GUI application object must exist before the first call.
 */
#include "server/ui/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>
#include <functional>

namespace ryx {

namespace {

// Runs the drawing once per size instead of scaling one picture, which keeps the lines clear at 16
// pixels.
QIcon Drawn(const std::function<void(QPainter&, int)>& draw)
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        draw(painter, size);
        // The painter has to let go of the pixmap before the icon takes its copy.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QIcon Themed(const char* name, const std::function<void(QPainter&, int)>& draw)
{
    const QIcon themed = QIcon::fromTheme(QString::fromLatin1(name));
    return themed.isNull() ? Drawn(draw) : themed;
}

// The outline is centred on the ellipse's edge, so the margin keeps it inside the pixmap: at 32
// pixels the pen and the margin are both 2, and the line's outer side lies 1 pixel from the
// border.
void DrawDisc(QPainter& p, int s, const QColor& colour)
{
    p.setPen(QPen(colour.darker(140), qMax(1.0, s / 16.0)));
    p.setBrush(colour);
    const qreal m = s / 16.0;
    p.drawEllipse(QRectF(m, m, s - 2 * m, s - 2 * m));
}

} // namespace

QIcon ServerIcon()
{
    return Drawn([](QPainter& p, int s) {
        const qreal m = s / 16.0;
        p.setPen(QPen(QColor(20, 60, 110), m));
        p.setBrush(QColor(40, 110, 190));
        p.drawRoundedRect(QRectF(m, m, s - 2 * m, s - 2 * m), 3 * m, 3 * m);
        QFont font;
        font.setBold(true);
        // The fraction is dropped: 11 pixels at size 16, 46 at size 64.
        font.setPixelSize(int(s * 0.72));
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(QRectF(0, 0, s, s), Qt::AlignCenter, QStringLiteral("R"));
    });
}

QIcon PreferencesIcon()
{
    return Themed("preferences-system", [](QPainter& p, int s) {
        // A gear: eight teeth around a ring.
        const QPointF c(s / 2.0, s / 2.0);
        const qreal outer = s * 0.47, inner = s * 0.34, hole = s * 0.14;
        QPainterPath path;
        for (int i = 0; i < 16; ++i) {
            // Each of the 16 steps covers 22.5 degrees, centred on i * 22.5, even ones on the
            // outer radius and odd ones on the inner. Step 0 is a tooth from -11.25 to 11.25
            // degrees; the line to the next step's first point forms the tooth's side.
            const qreal r = (i % 2 == 0) ? outer : inner;
            const qreal a0 = (i - 0.5) * M_PI / 8, a1 = (i + 0.5) * M_PI / 8;
            const QPointF p0 = c + QPointF(r * std::cos(a0), r * std::sin(a0));
            const QPointF p1 = c + QPointF(r * std::cos(a1), r * std::sin(a1));
            if (i == 0)
                path.moveTo(p0);
            else
                path.lineTo(p0);
            path.lineTo(p1);
        }
        path.closeSubpath();
        // A painter path fills by the odd-even rule by default, so this circle inside the gear
        // stays transparent.
        path.addEllipse(c, hole, hole);
        p.setPen(QPen(QColor(60, 60, 60), qMax(1.0, s / 24.0)));
        p.setBrush(QColor(150, 150, 160));
        p.drawPath(path);
    });
}

QIcon AboutIcon()
{
    return Themed("help-about", [](QPainter& p, int s) {
        DrawDisc(p, s, QColor(40, 110, 190));
        QFont font;
        font.setBold(true);
        font.setPixelSize(int(s * 0.7));
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(QRectF(0, 0, s, s), Qt::AlignCenter, QStringLiteral("i"));
    });
}

QIcon RunIcon()
{
    return Themed("media-playback-start", [](QPainter& p, int s) {
        // A white arrow on a green disc.
        DrawDisc(p, s, QColor(40, 160, 60));
        QPolygonF arrow;
        // The corners average to 0.5 across and down, so the arrow looks centred although its box
        // sits right of the middle.
        arrow << QPointF(s * 0.38, s * 0.27) << QPointF(s * 0.74, s * 0.5) << QPointF(s * 0.38, s * 0.73);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawPolygon(arrow);
    });
}

QIcon FolderIcon()
{
    return Themed("document-open", [](QPainter& p, int s) {
        // The folder is laid out on a grid of 16 units; at 48 pixels one unit is 3.
        const qreal m = s / 16.0;
        p.setPen(QPen(QColor(150, 110, 20), m));
        p.setBrush(QColor(240, 200, 80));
        QPainterPath back;
        back.moveTo(m, 3 * m);
        back.lineTo(6 * m, 3 * m);
        back.lineTo(7 * m, 4.5 * m);
        back.lineTo(14 * m, 4.5 * m);
        back.lineTo(14 * m, 13 * m);
        back.lineTo(m, 13 * m);
        back.closeSubpath();
        p.drawPath(back);
        // Painted after the back and sharing its lower corners, so it covers the lower part and
        // the folder looks open.
        p.setBrush(QColor(250, 220, 120));
        QPolygonF front;
        front << QPointF(3 * m, 7 * m) << QPointF(15.5 * m, 7 * m) << QPointF(14 * m, 13 * m) << QPointF(m, 13 * m);
        p.drawPolygon(front);
    });
}

} // namespace ryx
