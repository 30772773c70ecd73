// The relay's log work on the real memo (platform::TMemo, sized as in the
// window), each figure beside the same work on a plain QPlainTextEdit done
// the obvious way (NaiveLog), measured in the same run on a smaller log.

#include "MessageLog.h"
#include "NaiveLog.h"

#include "platform/controls/Memo.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QWidget>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr int kDeliveries = 16;  // delivery lines of one relay

QByteArray DeliveryLine(int station)
{
    return "< a message is sent away a client: 127.0.0." + QByteArray::number(station % 250 + 2);
}

// Connection lines as they pile up between relays: several per address.
QByteArray EventLine(int i)
{
    static const char* const kEvents[] = {" - connected", " - connection accepted",
                                          " - now can write to socket", " - disconnected"};
    return "127.0." + QByteArray::number(i / 4 / 250 % 2) + "." + QByteArray::number(i / 4 % 250 + 2) +
           kEvents[i % 4];
}

// The summary's figure: time per line, `lines` lines an iteration.
void ReportTimePerLine(benchmark::State& state, int lines)
{
    state.counters["per_line"] =
        benchmark::Counter(lines, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The connection lines written between two relays.
void WriteEventLines(platform::TMemo& memo, int lines)
{
    for (int i = 0; i < lines; ++i)
        messagelog::AddLogLine(memo, EventLine(i));
}

// A window holding a log widget at the memo's size in the main window.
template <class Widget>
struct Window {
    QWidget top;
    Widget* log;
    Window() : log(new Widget(&top))
    {
        top.resize(348, 342);
        log->setGeometry(1, 1, 344, 88);
        top.show();
    }
};

QPlainTextEdit* PlainEdit(QWidget* parent)
{
    auto* edit = new QPlainTextEdit(parent);
    edit->setReadOnly(true);
    edit->setUndoRedoEnabled(false);
    edit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return edit;
}

struct PlainWindow {
    QWidget top;
    QPlainTextEdit* edit = PlainEdit(&top);
    NaiveLog log{*edit};
    PlainWindow()
    {
        top.resize(348, 342);
        edit->setGeometry(1, 1, 344, 88);
        top.show();
    }
};

// One relay's log work: its delivery lines, the cut, and the loop turn's
// widget update.
void RelayLogWork(benchmark::State& state)
{
    Window<platform::TMemo> window;
    platform::TMemo& memo = *window.log;
    for (int i = 0; i < messagelog::kLogLinesKept; ++i)
        messagelog::AddLogLine(memo, DeliveryLine(i));
    QCoreApplication::processEvents();
    int station = 0;
    for (auto _ : state) {
        for (int d = 0; d < kDeliveries; ++d)
            messagelog::AddLogLine(memo, DeliveryLine(station++));
        messagelog::TrimMessageMemo(memo);
        QCoreApplication::processEvents();  // the loop turn that follows the relay
    }
    ReportTimePerLine(state, kDeliveries);
}
BENCHMARK(RelayLogWork)->Unit(benchmark::kMicrosecond);

// The widget's refresh after a busy quarter second (one relay a millisecond
// to one station): the relays themselves run before the clock does; the
// refresh and the repaint that follows are timed. A relay that arrives
// meanwhile waits for them.
void RefreshAfterBusyQuarter(benchmark::State& state)
{
    Window<platform::TMemo> window;
    platform::TMemo& memo = *window.log;
    int station = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int relay = 0; relay < 250; ++relay) {
            messagelog::AddLogLine(memo, DeliveryLine(station++ % 4));
            messagelog::TrimMessageMemo(memo);
        }
        state.ResumeTiming();
        memo.SyncWidget();
        memo.viewport()->repaint();
    }
}
BENCHMARK(RefreshAfterBusyQuarter)->Unit(benchmark::kMicrosecond);

void NaiveRelayLogWork(benchmark::State& state)
{
    PlainWindow window;
    for (int i = 0; i < messagelog::kLogLinesKept; ++i)
        window.log.AddLine(DeliveryLine(i));
    int station = 0;
    for (auto _ : state) {
        for (int d = 0; d < kDeliveries; ++d)
            window.log.AddLine(DeliveryLine(station++));
        window.log.Trim(messagelog::kLogLinesKept);
        QCoreApplication::processEvents();
    }
    ReportTimePerLine(state, kDeliveries);
}
BENCHMARK(NaiveRelayLogWork)->Unit(benchmark::kMicrosecond);

// `lines` written between two relays, then the second relay's cut; the
// argument says how many.
void LinesThenCut(benchmark::State& state)
{
    const int lines = static_cast<int>(state.range(0));
    Window<platform::TMemo> window;
    platform::TMemo& memo = *window.log;
    for (auto _ : state) {
        state.PauseTiming();
        memo.SetText("\r\n");
        QCoreApplication::processEvents();
        state.ResumeTiming();
        WriteEventLines(memo, lines);
        QCoreApplication::processEvents();
        messagelog::TrimMessageMemo(memo);
        QCoreApplication::processEvents();
    }
    ReportTimePerLine(state, lines);
}
BENCHMARK(LinesThenCut)->Arg(100000)->Unit(benchmark::kMillisecond);

// Only the cut of a log of `lines` lines (written before the clock runs).
void CutOnly(benchmark::State& state)
{
    const int lines = static_cast<int>(state.range(0));
    Window<platform::TMemo> window;
    platform::TMemo& memo = *window.log;
    for (auto _ : state) {
        state.PauseTiming();
        memo.SetText("\r\n");
        WriteEventLines(memo, lines);
        QCoreApplication::processEvents();
        state.ResumeTiming();
        messagelog::TrimMessageMemo(memo);
        QCoreApplication::processEvents();
    }
    ReportTimePerLine(state, lines);
}
BENCHMARK(CutOnly)->Arg(20000)->Unit(benchmark::kMillisecond);

void NaiveCutOnly(benchmark::State& state)
{
    const int lines = static_cast<int>(state.range(0));
    std::unique_ptr<PlainWindow> window;
    for (auto _ : state) {
        state.PauseTiming();
        window = std::make_unique<PlainWindow>();
        for (int i = 0; i < lines; ++i)
            window->log.AddLine(EventLine(i));
        QCoreApplication::processEvents();
        state.ResumeTiming();
        window->log.Trim(messagelog::kLogLinesKept);
        QCoreApplication::processEvents();
    }
    ReportTimePerLine(state, lines);
}
BENCHMARK(NaiveCutOnly)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3);

void NaiveLinesThenCut(benchmark::State& state)
{
    const int lines = static_cast<int>(state.range(0));
    std::unique_ptr<PlainWindow> window;
    for (auto _ : state) {
        state.PauseTiming();
        window = std::make_unique<PlainWindow>();
        state.ResumeTiming();
        for (int i = 0; i < lines; ++i) {
            window->log.AddLine(EventLine(i));
            benchmark::DoNotOptimize(window->log.RowCount());
        }
        window->log.Trim(messagelog::kLogLinesKept);
        QCoreApplication::processEvents();
    }
    ReportTimePerLine(state, lines);
}
BENCHMARK(NaiveLinesThenCut)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Keeps each run's per-line time for the summary.
class Recorder : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> perLine;  // seconds, by benchmark name without argument
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const std::string name = run.benchmark_name().substr(0, run.benchmark_name().find('/'));
            if (run.counters.count("per_line"))
                perLine[name] = run.counters.at("per_line");
            total[name] = run.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> total;  // per iteration, in the benchmark's unit
};

void PrintSummary(const Recorder& r)
{
    const auto has = [&](std::initializer_list<const char*> names) {
        for (const char* name : names)
            if (!r.perLine.count(name))
                return false;
        return true;
    };
    const auto us = [&](const char* name) { return r.perLine.at(name) * 1e6; };
    std::printf("\n%-48s %13s %13s %8s %s\n", "figure", "TALVEX", "naive edit", "naive/T", "goal");
    if (has({"RelayLogWork", "NaiveRelayLogWork"}))
        std::printf("%-48s %10.3f us %10.3f us %8.1f %s\n", "relay log work per delivery line (20-line log)",
                    us("RelayLogWork"), us("NaiveRelayLogWork"), us("NaiveRelayLogWork") / us("RelayLogWork"),
                    "<= 5 us");
    if (r.total.count("RefreshAfterBusyQuarter"))
        std::printf("%-48s %10.3f us %13s %8s %s\n", "widget refresh after 250 relays (4 a second)",
                    r.total.at("RefreshAfterBusyQuarter"), "", "", "a relay meanwhile waits");
    if (has({"CutOnly", "NaiveCutOnly"})) {
        std::printf("%-48s %10.3f ms %13s %8s %s\n", "cut of a 20,000-line log", r.total.at("CutOnly"), "", "",
                    "<= 20 ms");
        std::printf("%-48s %10.3f us %10.3f us %8.1f\n", "  per line cut (naive: of 2,000 lines)", us("CutOnly"),
                    us("NaiveCutOnly"), us("NaiveCutOnly") / us("CutOnly"));
    }
    if (has({"LinesThenCut", "NaiveLinesThenCut"})) {
        std::printf("%-48s %10.3f ms\n", "100,000 lines between two relays, then the cut",
                    r.total.at("LinesThenCut"));
        std::printf("%-48s %10.3f us %10.3f us %8.1f\n", "  per line (naive: 2,000 lines)", us("LinesThenCut"),
                    us("NaiveLinesThenCut"), us("NaiveLinesThenCut") / us("LinesThenCut"));
    }
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    PrintSummary(recorder);
    benchmark::Shutdown();
    return 0;
}
