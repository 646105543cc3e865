/*
 * Paints the status bar and onboarding pictures in code and finds them by name. namedImage
 * searches the status table first and the onboarding list second, and gives a null pixmap for a
 * name in neither. Nothing is cached: each successful call paints a new pixmap of fixed size, so a
 * caller that needs a picture often should keep it.
 */
#include <KorvanaAppQt/NamedImages.h>

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRectF>

#include <algorithm>
#include <array>

namespace korvana::app {
namespace {

constexpr int statusSide = 22;
constexpr int onboardingWidth = 240;
constexpr int onboardingHeight = 150;

enum class StatusMark { none, offline, syncing, paused, error };

struct StatusImage {
    std::string_view name;
    QColor cloud;
    StatusMark mark;
};

// Each row pairs a cloud colour with a mark, so two states can share a mark and differ only in
// colour, as the two error rows do.
const std::array<StatusImage, 6>& statusImages()
{
    static const std::array<StatusImage, 6> images{{
        {"StatusBarDefault", QColor(0x2b, 0x5f, 0xa8), StatusMark::none},
        {"StatusBarOffline", QColor(0x8a, 0x8f, 0x96), StatusMark::offline},
        {"StatusBarSyncing", QColor(0x2b, 0x5f, 0xa8), StatusMark::syncing},
        {"StatusBarPaused", QColor(0x8a, 0x8f, 0x96), StatusMark::paused},
        {"StatusBarErrorActive", QColor(0x2b, 0x5f, 0xa8), StatusMark::error},
        {"StatusBarErrorInactive", QColor(0x8a, 0x8f, 0x96), StatusMark::error},
    }};
    return images;
}

// A name added here also needs a branch in onboardingImage; without one it yields a fully
// transparent picture.
constexpr std::array<std::string_view, 5> onboardingImages{
    "OnboardingGenericBlank", "OnboardingGenericDevice", "OnboardingMenuBarExtras", "OnboardingSecurity",
    "OnboardingSharing"};

/// The cloud of the application's mark inside `box`.
QPainterPath cloud(const QRectF& box)
{
    // The shapes are placed by fractions of the box, so the cloud scales with it. The left and
    // right ellipses and the bar all end at 0.92 of the height, which gives a level base: for a
    // box at top 3 and 14 high, that is 15.88.
    const double w = box.width();
    const double h = box.height();
    QPainterPath path;
    path.addEllipse(QRectF(box.left(), box.top() + h * 0.40, w * 0.42, h * 0.52));
    path.addEllipse(QRectF(box.left() + w * 0.22, box.top() + h * 0.10, w * 0.50, h * 0.66));
    path.addEllipse(QRectF(box.left() + w * 0.52, box.top() + h * 0.34, w * 0.48, h * 0.58));
    path.addRect(QRectF(box.left() + w * 0.20, box.top() + h * 0.62, w * 0.62, h * 0.30));
    return path.simplified();
}

QPixmap statusImage(const StatusImage& image)
{
    QPixmap pixmap(statusSide, statusSide);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(cloud(QRectF(1, 3, 20, 14)), image.cloud);
    // The badge fills 11 to 21 in both directions, the lower right corner of the 22 pixel square
    // with one pixel left free. It is painted after the cloud and so lies on top of it.
    const QRectF badge(11, 11, 10, 10);
    QPen pen(Qt::white, 1.6);
    switch (image.mark) {
    case StatusMark::none:
        break;
    case StatusMark::offline:
        painter.setPen(QPen(QColor(0x40, 0x40, 0x40), 2));
        painter.drawLine(QPointF(3, 19), QPointF(19, 3));
        break;
    case StatusMark::syncing:
        painter.setBrush(QColor(0x1e, 0x9e, 0x5a));
        // Without a pen the disc has no outline and stays exactly within the badge.
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(badge);
        painter.setPen(pen);
        // Qt counts arc angles in sixteenths of a degree, counterclockwise from the right. The arc
        // starts at 30 degrees and spans 270, which leaves a gap of 90 degrees, and the inset of
        // 2.5 makes the ring 5 across.
        painter.drawArc(badge.adjusted(2.5, 2.5, -2.5, -2.5), 30 * 16, 270 * 16);
        break;
    case StatusMark::paused:
        painter.fillRect(QRectF(12, 12, 3, 8), QColor(0x40, 0x40, 0x40));
        painter.fillRect(QRectF(17, 12, 3, 8), QColor(0x40, 0x40, 0x40));
        break;
    case StatusMark::error:
        painter.setBrush(QColor(0xc6, 0x28, 0x28));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(badge);
        painter.setPen(pen);
        painter.drawLine(QPointF(16, 13.5), QPointF(16, 16.8));
        // A point is as large as the pen is wide, here 1.6, and completes the exclamation mark
        // below the stroke.
        painter.drawPoint(QPointF(16, 18.6));
        break;
    }
    return pixmap;
}

QPixmap onboardingImage(std::string_view name)
{
    QPixmap pixmap(onboardingWidth, onboardingHeight);
    pixmap.fill(Qt::transparent);
    // The blank picture is transparent but has the full size, unlike the null pixmap of an unknown
    // name.
    if (name == "OnboardingGenericBlank") {
        return pixmap;
    }
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor blue(0x2b, 0x5f, 0xa8);
    const QColor light(0xdc, 0xe7, 0xf5);
    if (name == "OnboardingGenericDevice") {
        // A laptop holding the folder.
        painter.setBrush(light);
        painter.setPen(QPen(blue, 3));
        painter.drawRoundedRect(QRectF(55, 20, 130, 85), 6, 6);
        painter.drawRoundedRect(QRectF(35, 108, 170, 12), 4, 4);
        painter.fillPath(cloud(QRectF(95, 45, 50, 32)), blue);
    } else if (name == "OnboardingMenuBarExtras") {
        // The top bar of a desktop with the status item.
        painter.fillRect(QRectF(10, 30, 220, 24), light);
        painter.fillPath(cloud(QRectF(176, 34, 22, 15)), blue);
        painter.setBrush(Qt::white);
        painter.setPen(QPen(blue, 2));
        painter.drawRoundedRect(QRectF(120, 58, 100, 70), 4, 4);
        for (int line = 0; line < 4; ++line) {
            // The lines stand 14 apart and each ends 12 further left than the one before: at 200,
            // 188, 176 and 164, for heights 72, 86, 100 and 114.
            painter.drawLine(QPointF(130, 72 + line * 14), QPointF(200 - line * 12, 72 + line * 14));
        }
    } else if (name == "OnboardingSecurity") {
        // A padlock.
        painter.setPen(QPen(blue, 8));
        painter.setBrush(Qt::NoBrush);
        // Half a turn draws the upper half of the ellipse, whose centre height is 20 + 35 = 55.
        // The two straight legs continue from there to 68, just below the body's top edge at 66.
        painter.drawArc(QRectF(90, 20, 60, 70), 0, 180 * 16);
        painter.drawLine(QPointF(90, 55), QPointF(90, 68));
        painter.drawLine(QPointF(150, 55), QPointF(150, 68));
        painter.setPen(Qt::NoPen);
        painter.setBrush(blue);
        // Painted after the shackle, so the body covers the lower ends of its legs.
        painter.drawRoundedRect(QRectF(75, 66, 90, 66), 8, 8);
        painter.setBrush(light);
        painter.drawEllipse(QRectF(112, 88, 16, 16));
    } else if (name == "OnboardingSharing") {
        // A link between two documents.
        painter.setBrush(light);
        painter.setPen(QPen(blue, 3));
        painter.drawRoundedRect(QRectF(30, 30, 60, 80), 4, 4);
        painter.drawRoundedRect(QRectF(150, 30, 60, 80), 4, 4);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(blue, 6));
        // The two rings span 88 to 124 and 116 to 152, so they overlap by 8 and each reaches 2
        // into its document, whose inner edges lie at 90 and 150.
        painter.drawRoundedRect(QRectF(88, 60, 36, 20), 10, 10);
        painter.drawRoundedRect(QRectF(116, 60, 36, 20), 10, 10);
    }
    return pixmap;
}

} // namespace

// Answers without painting, from the same two tables that namedImage searches; names must match
// exactly, including case.
bool hasNamedImage(std::string_view name) noexcept
{
    return std::ranges::any_of(statusImages(), [&](const StatusImage& image) { return image.name == name; }) ||
           std::ranges::find(onboardingImages, name) != onboardingImages.end();
}

QPixmap namedImage(std::string_view name)
{
    for (const StatusImage& image : statusImages()) {
        if (image.name == name) {
            return statusImage(image);
        }
    }
    if (std::ranges::find(onboardingImages, name) != onboardingImages.end()) {
        return onboardingImage(name);
    }
    return {};
}

} // namespace korvana::app
