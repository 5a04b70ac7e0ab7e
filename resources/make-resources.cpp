// Draws the toolbar images and writes the help document into the folder given
// as the only argument. Run once when they change; the results are committed.
//   QT_QPA_PLATFORM=offscreen vor_make_resources resources
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>
#include <QTextDocument>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// Every image goes through one helper, which hands a drawing callback a prepared canvas and saves
// what it drew. The main function runs it for each toolbar and device picture and then twice for
// each grid layout, plain and pressed, with the cell positions worked out from the layout number.
// It then prints the HTML help text to a PDF in the same folder. The success of the image saves is
// gathered in one flag, which decides between exit codes 0 and 1.
const QColor kInk(0x30, 0x38, 0x44);
// The GUI test support header repeats these components as its own accent colour, so a change here
// has to be made there too.
const QColor kAccent(0x2a, 0x7a, 0xd0);

// The callback starts with a round 4-pixel ink pen and no brush, so shapes come out as outlines
// until it sets a brush. It must stay within 0 to 64 on both axes, since anything beyond is
// clipped. The result is false when the image can't be saved, for instance because the folder
// doesn't exist: saving doesn't create it.
bool icon(const QString& folder, const char* name, const std::function<void(QPainter&)>& draw) {
    QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so without this the background would be garbage
    // instead of clear.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(kInk, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    draw(p);
    // Painting has to be finished before the image is saved; the painter would otherwise still be
    // active on it.
    p.end();
    return image.save(folder + "/" + name);
}

const char* kHelp = R"(
<h1>Help</h1>
<p>This program shows the live video of network video recorders and IP cameras,
records it on this computer, takes snapshots and plays back what the devices
have recorded. Its window has a toolbar at the top; each item of the toolbar
shows one page.</p>

<h2>Pages</h2>
<p><b>Surveillance</b> shows live video. <b>Record</b> lists the recordings kept on
this computer, <b>Snap-shot</b> the pictures taken. <b>Playback</b> searches the
recordings stored on a device and plays them. <b>Config</b> holds the settings:
the folders for recordings and snapshots, the longest length of one recording,
whether tiles show the device name, and the local password. Some editions show
an <b>Alarm</b> page with the alarms the devices reported.</p>

<h2>Devices</h2>
<p>A device is entered with a name, its address (a host name, an IP address or
a serial number), its port, the user name and password of the device, the number
of channels and whether the main or the sub stream is shown. The list is kept in
the program's data folder and can be changed at any time. The file is readable
only by your user account, since devices need their passwords.</p>

<h2>The video grid</h2>
<p>The live page shows up to sixteen channels at once, in grids of 1, 4, 6, 8, 9
or 16 tiles. Click a tile to select it: its frame turns green, and its sound is
the one you hear. Double-click a tile to show it alone; double-click again to
return to the grid. The grid can fill the whole screen; press <b>Escape</b> to
leave full screen.</p>

<h2>Recordings, snapshots and password</h2>
<p>Recordings and snapshots go to the folders <i>Record</i> and <i>Image</i>
under your Downloads folder, unless other folders are chosen on the Config page.
A recording ends by itself after the length set there (15 minutes unless
changed). When a password is set and protection is on, the program asks for it
at start and after <b>Logout</b>.</p>
)";

}  // namespace

int main(int argc, char** argv) {
    // Comes before the argument check because Qt removes the options it knows, such as -platform,
    // from argc and argv; only the folder should then be left. The fonts and text layout of the
    // PDF need the application object as well.
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <resources folder>\n", argv[0]);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    bool ok = true;

    // With &= the call on the right is always made, so one failed save doesn't keep the remaining
    // images from being drawn.
    ok &= icon(out, "Menu_live.png", [](QPainter& p) {  // a camera
        p.drawRoundedRect(QRectF(6, 18, 38, 28), 5, 5);
        p.drawPolygon(QPolygonF({QPointF(44, 27), QPointF(58, 19), QPointF(58, 45), QPointF(44, 37)}));
        p.setBrush(kAccent);
        p.drawEllipse(QPointF(25, 32), 6, 6);
    });
    ok &= icon(out, "Menu_record.png", [](QPainter& p) {  // a film strip
        p.drawRect(QRectF(12, 8, 40, 48));
        // Runs for y = 14, 22, 30, 38 and 46, giving five short perforation marks down each side.
        for (int y = 14; y <= 46; y += 8) {
            p.drawLine(QPointF(17, y), QPointF(17, y + 2));
            p.drawLine(QPointF(47, y), QPointF(47, y + 2));
        }
        p.setBrush(kAccent);
        p.drawRect(QRectF(24, 20, 16, 24));
    });
    ok &= icon(out, "Menu_image.png", [](QPainter& p) {  // a picture
        p.drawRoundedRect(QRectF(6, 12, 52, 40), 4, 4);
        p.setBrush(kAccent);
        p.drawPolygon(QPolygonF({QPointF(12, 46), QPointF(26, 28), QPointF(36, 40), QPointF(42, 34), QPointF(52, 46)}));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(44, 22), 4, 4);
    });
    ok &= icon(out, "Menu_config.png", [](QPainter& p) {  // a cog
        // Moves the origin to the centre so that each rotation turns about it. Eight steps of 45
        // degrees make a full turn, and each tooth starts at radius 16, on the rim drawn
        // afterwards.
        p.translate(32, 32);
        for (int i = 0; i < 8; ++i) {
            p.drawLine(QPointF(0, -16), QPointF(0, -26));
            p.rotate(45);
        }
        p.drawEllipse(QPointF(0, 0), 16, 16);
        p.setBrush(kAccent);
        p.drawEllipse(QPointF(0, 0), 6, 6);
    });
    ok &= icon(out, "Menu_home.png", [](QPainter& p) {  // a house
        p.drawPolyline(QPolygonF({QPointF(6, 32), QPointF(32, 8), QPointF(58, 32)}));
        p.drawPolyline(QPolygonF({QPointF(14, 26), QPointF(14, 56), QPointF(50, 56), QPointF(50, 26)}));
        p.setBrush(kAccent);
        p.drawRect(QRectF(27, 38, 10, 18));
    });
    ok &= icon(out, "Menu_logout.png", [](QPainter& p) {  // a padlock
        // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock, so
        // this is the upper half. It ends at (20, 22) and (44, 22), where the two lines take over
        // down to the body.
        p.drawArc(QRectF(20, 8, 24, 28), 0, 180 * 16);
        p.drawLine(QPointF(20, 22), QPointF(20, 28));
        p.drawLine(QPointF(44, 22), QPointF(44, 28));
        p.setBrush(kAccent);
        p.drawRoundedRect(QRectF(12, 28, 40, 28), 4, 4);
    });
    ok &= icon(out, "Menu_playback.png", [](QPainter& p) {  // play
        p.drawEllipse(QPointF(32, 32), 26, 26);
        p.setBrush(kAccent);
        p.drawPolygon(QPolygonF({QPointF(25, 18), QPointF(47, 32), QPointF(25, 46)}));
    });
    ok &= icon(out, "device_dvr.png", [](QPainter& p) {  // a recorder: a flat box with lights
        p.drawRoundedRect(QRectF(6, 20, 52, 24), 4, 4);
        p.setBrush(kAccent);
        p.drawEllipse(QPointF(16, 32), 3, 3);
        p.drawEllipse(QPointF(26, 32), 3, 3);
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(36, 32), QPointF(50, 32));
    });
    ok &= icon(out, "device_cap.png", [](QPainter& p) {  // a camera on a mount
        p.drawRoundedRect(QRectF(8, 18, 36, 20), 4, 4);
        p.drawPolygon(QPolygonF({QPointF(44, 24), QPointF(56, 18), QPointF(56, 38), QPointF(44, 32)}));
        p.drawLine(QPointF(24, 38), QPointF(24, 50));
        p.drawLine(QPointF(14, 50), QPointF(34, 50));
    });
    ok &= icon(out, "Menu_alert.png", [](QPainter& p) {  // a bell
        QPainterPath bell;
        bell.moveTo(14, 46);
        // The two curves mirror each other about x = 32; a change to one needs the matching change
        // in the other.
        bell.cubicTo(20, 40, 16, 12, 32, 10);
        bell.cubicTo(48, 12, 44, 40, 50, 46);
        bell.closeSubpath();
        p.setBrush(kAccent);
        p.drawPath(bell);
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(10, 46), QPointF(54, 46));
        // Starting at nine o'clock and running counterclockwise, this half turn is the lower one.
        p.drawArc(QRectF(26, 46, 12, 10), 180 * 16, 180 * 16);
    });

    // The layout buttons of the live page's panel: the grid each layout shows,
    // and the pressed form with the cells filled. -1 is full screen.
    struct Cell { int x, y, span; };
    // Gives the cells in grid units and sets n to the cells per side, which the caller needs to
    // scale them.
    auto cells = [](int layout, int& n) {
        std::vector<Cell> c;
        auto square = [&](int k) {
            n = k;
            for (int y = 0; y < k; ++y)
                for (int x = 0; x < k; ++x) c.push_back({x, y, 1});
        };
        // Yields 2k cells: for k = 3, one 2x2 cell, two down the right and three along the bottom
        // make 6; k = 4 gives 8. The corner belongs to the bottom row alone, so it isn't drawn
        // twice.
        auto bigOne = [&](int k) {  // one cell over (k-1)x(k-1), the rest round it
            n = k;
            c.push_back({0, 0, k - 1});
            for (int y = 0; y < k - 1; ++y) c.push_back({k - 1, y, 1});
            for (int x = 0; x < k; ++x) c.push_back({x, k - 1, 1});
        };
        switch (layout) {
        case 1: square(1); break;
        case 4: square(2); break;
        case 6: bigOne(3); break;
        case 8: bigOne(4); break;
        case 9: square(3); break;
        // Takes layout 16. Full screen doesn't get here, as its drawing returns before asking for
        // cells.
        default: square(4); break;
        }
        return c;
    };
    for (int layout : {1, 4, 6, 8, 9, 16, -1}) {
        for (bool pressed : {false, true}) {
            // Layout 4 gives sreem_4.png and sreem_4_h.png; full screen gives sreem_-1.png.
            const QString name = QString("sreem_%1%2.png").arg(layout).arg(pressed ? "_h" : "");
            ok &= icon(out, name.toUtf8().constData(), [&](QPainter& p) {
                if (layout == -1) {  // four corners pointing out
                    if (pressed) p.setPen(QPen(kAccent, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
                    const QPointF corners[4][3] = {
                        {{8, 22}, {8, 8}, {22, 8}}, {{42, 8}, {56, 8}, {56, 22}},
                        {{56, 42}, {56, 56}, {42, 56}}, {{22, 56}, {8, 56}, {8, 42}}};
                    for (const auto& k : corners) p.drawPolyline(k, 3);
                    p.drawRect(QRectF(20, 20, 24, 24));
                    return;
                }
                int n = 1;
                const auto list = cells(layout, n);
                // 52 is the 64-pixel canvas less a margin of 6 on each side. With n = 4 a step is
                // 13, so the last cell ends at 6 + 4 * 13 = 58.
                const double step = 52.0 / n;
                p.setPen(QPen(pressed ? kAccent : kInk, 3));
                // The fill is translucent, so the cell borders still stand out against it.
                if (pressed) p.setBrush(QColor(kAccent.red(), kAccent.green(), kAccent.blue(), 90));
                for (const Cell& c : list)
                    p.drawRect(QRectF(6 + c.x * step, 6 + c.y * step, c.span * step, c.span * step));
            });
        }
    }

    QPdfWriter pdf(out + "/ridorazovuvovizozor.pdf");
    pdf.setTitle("Help");
    pdf.setCreator("vor_make_resources");
    pdf.setPageSize(QPageSize(QPageSize::A4));
    pdf.setPageMargins(QMarginsF(20, 20, 20, 20), QPageLayout::Millimeter);
    pdf.setResolution(300);
    QTextDocument doc;
    QFont font("DejaVu Serif");
    font.setPointSizeF(11);
    doc.setDefaultFont(font);
    doc.setHtml(kHelp);
    // The document has no page size of its own, so print() breaks the text into pages to fit the
    // writer's layout; size, margins and resolution must therefore be set before this.
    doc.print(&pdf);
    // Reported only now, so a failed image doesn't stop the help from being written.
    if (!ok) std::fprintf(stderr, "could not write every image\n");
    return ok ? 0 : 1;
}
