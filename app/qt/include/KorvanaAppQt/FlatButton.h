#pragma once

#include <QColor>
#include <QPushButton>
#include <QVariant>

#include <optional>
#include <string_view>

namespace korvana::app {

/// What a layer-backed button shows beneath its title: the values the
/// button's setters hand on. A new layer has no background, no border, square
/// corners and no shadow.
struct FlatButtonLayer {
    QColor backgroundColor = Qt::transparent;
    QColor borderColor = Qt::transparent;
    qreal borderWidth = 0;
    qreal cornerRadius = 0;
    QColor shadowColor = Qt::black;
    float shadowOpacity = 0;
};

/// A push button drawn as a flat rectangle: background, border, corner radius
/// and shadow come from the window's interface description (by name through
/// `setInterfaceValue`, or the setters), the title is centred in `textColor`.
/// Made by the interface loading only: the constructor is the loading's
/// initialiser and `awakeFromInterface` runs once the description's values are
/// set. Main thread only.
class FlatButton : public QPushButton {
public:
    /// The values before the description applies its own (clear colours, the
    /// system's text colour, no border, square corners, a black shadow of
    /// opacity 1); they are kept without touching the layer, which the button
    /// then gets.
    explicit FlatButton(QWidget* parent = nullptr);
    ~FlatButton() override;

    const QColor& backgroundNSColor() const noexcept { return backgroundColor_; }
    void setBackgroundNSColor(const QColor& color);
    const QColor& highlightedBackgroundNSColor() const noexcept { return highlightedBackgroundColor_; }
    void setHighlightedBackgroundNSColor(const QColor& color);
    const QColor& borderNSColor() const noexcept { return borderColor_; }
    void setBorderNSColor(const QColor& color);
    const QColor& textColor() const noexcept { return textColor_; }
    void setTextColor(const QColor& color);
    qreal borderWidth() const noexcept { return borderWidth_; }
    void setBorderWidth(qreal width);
    qreal cornerRadius() const noexcept { return cornerRadius_; }
    void setCornerRadius(qreal radius);
    const QColor& shadowNSColor() const noexcept { return shadowColor_; }
    void setShadowNSColor(const QColor& color);
    float shadowOpacity() const noexcept { return shadowOpacity_; }
    void setShadowOpacity(float opacity);

    /// Sets the property an interface description names ("backgroundNSColor",
    /// "cornerRadius", ...) through its setter; false for a name the button
    /// does not have or a value of the wrong kind (nothing changes then).
    bool setInterfaceValue(std::string_view name, const QVariant& value);

    /// After the description's values are set: a button given a font of its
    /// own gets its title drawn with that font in `textColor`, centred; one
    /// without keeps its plain title.
    void awakeFromInterface();

    /// Whether the title is drawn with its own font and colour.
    bool hasAttributedTitle() const noexcept { return attributedTitle_; }

    /// The layer as drawn last, or none for a button without one.
    const std::optional<FlatButtonLayer>& layer() const noexcept { return layer_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor backgroundColor_;
    QColor highlightedBackgroundColor_;
    QColor borderColor_;
    QColor textColor_;
    qreal borderWidth_;
    qreal cornerRadius_;
    QColor shadowColor_;
    float shadowOpacity_;
    bool attributedTitle_ = false;
    std::optional<FlatButtonLayer> layer_;
};

} // namespace korvana::app
