/*
 * Supplies the help text for the model lists' quality figures and builds the popover that explains
 * them. werLine and speedAndAccuracyText return fixed strings that serve both as hover help and as
 * explainer paragraphs. rowHelp puts a model's blurb in front of werLine. explainer stacks a
 * title, two labels and two wrapping paragraphs on a raised surface with a fixed width, then fixes
 * its height to what that width needs.
 */
#include "MainWindow/ModelNumbers.h"

#include "State/CatalogModel.h"
#include "UI/DS.h"
#include "UI/DSText.h"

#include <QPainter>
#include <QVBoxLayout>

namespace {

class RaisedSurface : public QWidget {
protected:
    // The colour is resolved on each paint instead of being kept, and the surface paints itself
    // because a plain QWidget fills no background of its own.
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), DS::bgRaised.resolve()); }
};

DSText* paragraph(const QString& text, QWidget* parent) {
    auto* body = new DSText(parent);
    body->setStyle(DS::Text::bodyS);
    body->setColor({DS::ink2, 1});
    body->setText(text);
    // Wraps to the explainer's width instead of asking for its one-line width.
    body->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // With the Ignored horizontal policy the layout sets the width, and a minimum of 1 lets the
    // text shrink to any column without pushing the surface wider.
    body->setMinimumWidth(1);
    return body;
}

DSText* label(const QString& text, QWidget* parent) {
    auto* heading = new DSText(parent);
    heading->setLabelLook(DS::ink3);
    heading->setText(text);
    return heading;
}

} // namespace

namespace ModelNumbers {

QString werLine() {
    return QStringLiteral(
        "Avg WER: of every 100 words in a test recording, how many the model types wrong. Lower is better.");
}

QString speedAndAccuracyText() {
    return QStringLiteral(
        "The same leaderboard numbers ranked against each other: ten bars is the fastest, or the most "
        "accurate, model in this list, and the others are scored relative to it. Accuracy is the WER turned "
        "the right way up; Speed is how quickly a take becomes text.");
}

QString rowHelp(const CatalogModel& model) {
    // With the blurb "Fast and small." the result is that text, an empty line, then werLine(); a
    // model without a blurb gets werLine() alone.
    return model.blurb ? *model.blurb + QStringLiteral("\n\n") + werLine() : werLine();
}

QWidget* explainer() {
    auto* surface = new RaisedSurface;
    // Keep this width equal to the one passed to totalHeightForWidth below, or the fixed height
    // will be measured for a different width.
    surface->setFixedWidth(340);
    auto* column = new QVBoxLayout(surface);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(6);
    auto* title = new DSText(surface);
    title->setStyle(DS::Text::headline);
    title->setColor({DS::ink, 1});
    title->setText(QStringLiteral("What the numbers mean"));
    column->addWidget(title);
    column->addSpacing(10);
    column->addWidget(label(QStringLiteral("Avg WER — average word error rate"), surface));
    // Two line separators make the empty line between the paragraphs (a plain "\n" does not
    // break a text layout's line).
    column->addWidget(paragraph(
        QStringLiteral(
            "Of every 100 words spoken in a test recording, how many the model types wrong — a wrong word, "
            "a missing word or an extra one. 6.3% means about six mistakes per hundred words, roughly one in "
            "sixteen; 5.4% is about one in nineteen. Lower is better.\u2028\u2028"
            "The figures are the Hugging Face Open ASR Leaderboard’s averages over its English test sets, so "
            "they compare the models fairly with each other. Your own results also depend on your "
            "microphone, your accent and the words you use — the Dictionary teaches a model your names and "
            "jargon."),
        surface));
    column->addSpacing(10);
    column->addWidget(label(QStringLiteral("Speed and Accuracy"), surface));
    column->addWidget(paragraph(speedAndAccuracyText(), surface));
    // Every paragraph shows whole at this width.
    surface->setFixedHeight(column->totalHeightForWidth(340));
    return surface;
}

} // namespace ModelNumbers
