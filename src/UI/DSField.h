#pragma once

#include <QLineEdit>

// The single-line field of forms: no system frame, DS.Text.bodyS, padded 10 by 6, on DS.bgSunken
// in a 10-point rounded rectangle with a 1-point DS.line border. Placeholder and width are the
// caller's.
class DSField : public QLineEdit {
    Q_OBJECT

public:
    explicit DSField(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyPalette();
};
