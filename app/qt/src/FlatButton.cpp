/*
 * Draws a push button with its own background, border, rounded corners and shadow, and leaves only
 * the label to the style. Most setters store a value, copy it to the layer and ask for a repaint;
 * paintEvent then draws from the layer. setInterfaceValue reaches the setters by property name,
 * for values from an interface description. awakeFromInterface belongs after the font is set,
 * because it decides from the font whether the text colour is used.
 */
#include <KorvanaAppQt/FlatButton.h>

#include <QApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QStyleOptionButton>
#include <QStylePainter>

#include <functional>
#include <string_view>
#include <utility>

namespace korvana::app {
namespace {

/// How far the shadow falls below the button, in points.
constexpr qreal flatButtonShadowOffset = 2;

} // namespace

// The text colour is copied from the application palette once, so a later palette change does not
// alter it.
FlatButton::FlatButton(QWidget* parent)
    : QPushButton(parent)
    , backgroundColor_(Qt::transparent)
    , highlightedBackgroundColor_(Qt::transparent)
    , borderColor_(Qt::transparent)
    , textColor_(QApplication::palette().color(QPalette::Active, QPalette::ButtonText))
    , borderWidth_(0)
    , cornerRadius_(0)
    , shadowColor_(Qt::black)
    , shadowOpacity_(1.0F)
{
    // The stored values stay off the layer: only values set afterwards reach it.
    layer_.emplace();
    setAttribute(Qt::WA_Hover);
}

FlatButton::~FlatButton() = default;

void FlatButton::setBackgroundNSColor(const QColor& color)
{
    backgroundColor_ = color;
    if (layer_) {
        layer_->backgroundColor = color;
        update();
    }
}

// Needs no repaint of its own: paintEvent reads this colour while the button is down, and pressing
// the button repaints it.
void FlatButton::setHighlightedBackgroundNSColor(const QColor& color) { highlightedBackgroundColor_ = color; }

void FlatButton::setBorderNSColor(const QColor& color)
{
    borderColor_ = color;
    if (layer_) {
        layer_->borderColor = color;
        update();
    }
}

// Shows from the next paint on, and only if awakeFromInterface found a font set on the button.
void FlatButton::setTextColor(const QColor& color) { textColor_ = color; }

void FlatButton::setBorderWidth(qreal width)
{
    borderWidth_ = width;
    if (layer_) {
        layer_->borderWidth = width;
        update();
    }
}

void FlatButton::setCornerRadius(qreal radius)
{
    cornerRadius_ = radius;
    if (layer_) {
        layer_->cornerRadius = radius;
        update();
    }
}

void FlatButton::setShadowNSColor(const QColor& color)
{
    shadowColor_ = color;
    if (layer_) {
        layer_->shadowColor = color;
        update();
    }
}

void FlatButton::setShadowOpacity(float opacity)
{
    shadowOpacity_ = opacity;
    if (layer_) {
        layer_->shadowOpacity = opacity;
        update();
    }
}

// Returns false for an unknown name or an unsuitable value, and then changes nothing. Colours must
// already be a QColor, so the string "red" is refused; numbers may be whatever QVariant converts,
// so the string "4" sets a width of 4.
bool FlatButton::setInterfaceValue(std::string_view name, const QVariant& value)
{
    struct ColorProperty {
        std::string_view name;
        void (FlatButton::*setter)(const QColor&);
    };
    static constexpr ColorProperty colorProperties[] = {
        {"backgroundNSColor", &FlatButton::setBackgroundNSColor},
        {"highlightedBackgroundNSColor", &FlatButton::setHighlightedBackgroundNSColor},
        {"borderNSColor", &FlatButton::setBorderNSColor},
        {"textColor", &FlatButton::setTextColor},
        {"shadowNSColor", &FlatButton::setShadowNSColor},
    };
    // The number setters take different parameter types, so each is wrapped in a lambda without
    // captures to give the table one function signature.
    struct NumberProperty {
        std::string_view name;
        void (*setter)(FlatButton&, double);
    };
    static constexpr NumberProperty numberProperties[] = {
        {"borderWidth", [](FlatButton& button, double number) { button.setBorderWidth(number); }},
        {"cornerRadius", [](FlatButton& button, double number) { button.setCornerRadius(number); }},
        {"shadowOpacity",
         [](FlatButton& button, double number) { button.setShadowOpacity(static_cast<float>(number)); }},
    };
    for (const auto& property : colorProperties) {
        if (property.name == name) {
            if (value.metaType().id() != QMetaType::QColor) {
                return false;
            }
            (this->*property.setter)(value.value<QColor>());
            return true;
        }
    }
    for (const auto& property : numberProperties) {
        if (property.name == name) {
            bool isNumber = false;
            const double number = value.toDouble(&isNumber);
            if (!isNumber) {
                return false;
            }
            property.setter(*this, number);
            return true;
        }
    }
    return false;
}

void FlatButton::awakeFromInterface()
{
    // A font of its own is one the description set; the inherited one is the
    // window's and leaves the title as it is.
    attributedTitle_ = testAttribute(Qt::WA_SetFont);
    update();
}

void FlatButton::paintEvent(QPaintEvent* /*event*/)
{
    if (layer_) {
        // This painter ends with the block, before QStylePainter opens below: a widget allows only
        // one active painter at a time.
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Chosen anew at each paint, so the pressed state needs no handling elsewhere and
        // overrides what the background setter put on the layer.
        layer_->backgroundColor = isDown() ? highlightedBackgroundColor_ : backgroundColor_;
        const FlatButtonLayer& shown = *layer_;
        QRectF body = QRectF(rect());
        if (shown.shadowOpacity > 0 && shown.shadowColor.alpha() > 0) {
            // Shortening the body makes room for the shadow inside the widget, where painting
            // would otherwise be clipped. In a button 30 high the body covers 0 to 28 and the
            // shadow 2 to 30.
            body.setBottom(body.bottom() - flatButtonShadowOffset);
            QColor shadow = shown.shadowColor;
            // The colour's own alpha and the opacity multiply: 0.5 and 0.5 give 0.25. The opacity
            // is limited to 0 to 1 first, so a value of 3 counts as 1.
            shadow.setAlphaF(shadow.alphaF() * qBound(0.0F, shown.shadowOpacity, 1.0F));
            QPainterPath shadowPath;
            shadowPath.addRoundedRect(body.translated(0, flatButtonShadowOffset), shown.cornerRadius,
                                      shown.cornerRadius);
            painter.fillPath(shadowPath, shadow);
        }
        // The border lies inside the bounds, as a layer draws it.
        const qreal inset = shown.borderWidth / 2;
        // A pen is centred on its path, so moving the path in by half the width keeps the whole
        // stroke inside: a border of 4 is inset by 2.
        const QRectF outline = body.adjusted(inset, inset, -inset, -inset);
        QPainterPath path;
        path.addRoundedRect(outline, shown.cornerRadius, shown.cornerRadius);
        painter.fillPath(path, shown.backgroundColor);
        // The test is needed because Qt draws a pen of width 0 as a line one pixel wide, not as
        // nothing.
        if (shown.borderWidth > 0) {
            painter.setPen(QPen(shown.borderColor, shown.borderWidth));
            painter.drawPath(path);
        }
    }
    QStyleOptionButton option;
    initStyleOption(&option);
    option.features |= QStyleOptionButton::Flat;
    if (attributedTitle_) {
        option.palette.setColor(QPalette::ButtonText, textColor_);
        option.fontMetrics = QFontMetrics(font());
    }
    QStylePainter stylePainter(this);
    // Drawing the label element alone keeps the style's own button frame from covering the shapes
    // painted above.
    stylePainter.drawControl(QStyle::CE_PushButtonLabel, option);
}

} // namespace korvana::app
