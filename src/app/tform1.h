#pragma once

#include "rules.h"

#include <QWidget>

#include <memory>

namespace Ui {
class TForm1;
}
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;

// The main window: the generation tab with its inputs, commands and number
// list, and the tracking tab.
class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    // The two numbering rules, appending to the number list.
    void calcutedanhao(const QString &str, int num);
    void zhaijisong(const QString &str, int num);

    // Handlers of the window's controls.
    void Button1Click(QObject *Sender);
    void Button2Click(QObject *Sender);

protected:
    void showEvent(QShowEvent *event) override;

private:
    // The command both rule buttons share.
    void generate(core::Rule rule);
    void appendRun(core::Rule rule, const QString &str, int num);
    void placeAtFirstShow();

    std::unique_ptr<Ui::TForm1> ui;
    bool shownOnce_ = false;
};

// The caption of the main window, ending in the group number.
QString mainWindowCaption();
