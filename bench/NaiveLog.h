#pragma once
// The peer of the log benchmarks: the message log done the obvious way on a
// plain QPlainTextEdit, as the memo was before it kept its own row model:
// insert into the widget, recount every displayed row, delete one row,
// recount.

#include <QByteArray>
#include <QPlainTextEdit>

class NaiveLog {
public:
    explicit NaiveLog(QPlainTextEdit& edit) : edit_(edit) {}

    void AddLine(const QByteArray& line);  // at the top, then scrolled there
    void Trim(int keep);                   // bottom rows off while more than keep
    int RowCount() const;                  // every block laid out and counted

private:
    void DeleteLastRow();
    QPlainTextEdit& edit_;
};
