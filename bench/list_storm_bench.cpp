// The window's list work in a storm, at 5,000 stations against the same work
// at 500 in the same run: linear work costs 10 times as much.
//   CloseStorm:  every station disconnects at once; for each, what the
//                disconnect handler does to Active connect (the first entry
//                of its address found and deleted), then the loop turn that
//                shows the window again.
//   IncludeAll:  ">>" with every station in Active connect and none yet in
//                Working Stations, then the loop turn.
// The real window on the offscreen platform; it binds port 7322 while it
// starts, so run this under `flock /tmp/port7322.lock`.

#include "Server.h"
#include "platform/application/Application.h"

#include <QApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

constexpr int kFewStations = 500;
constexpr int kManyStations = 5000;

// Station i's address, from 127.0.0.2 up, as the relay benchmark's stations.
QByteArray StationAddress(int i)
{
    return "127.0." + QByteArray::number(i / 250) + "." + QByteArray::number(i % 250 + 2);
}

// The window with `stations` connected, as the connect handler lists them:
// the newest on top.
void ListConnected(TfmServer& window, int stations)
{
    window.RemoteHostMemo->ClearItems();
    window.DstList->ClearItems();
    for (int i = 0; i < stations; ++i)
        window.RemoteHostMemo->InsertItem(0, StationAddress(i));
    QCoreApplication::processEvents();
}

TfmServer* window = nullptr;

void CloseStorm(benchmark::State& state)
{
    const int stations = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        ListConnected(*window, stations);
        state.ResumeTiming();
        // Closed in the order they connected.
        for (int i = 0; i < stations; ++i) {
            const int index = window->RemoteHostMemo->FindExact(StationAddress(i));
            if (index >= 0)
                window->RemoteHostMemo->DeleteItem(index);
        }
        QCoreApplication::processEvents();
    }
    if (window->RemoteHostMemo->ItemCount() != 0)
        state.SkipWithError("stations left in Active connect");
}
BENCHMARK(CloseStorm)->Arg(kFewStations)->Arg(kManyStations)->Unit(benchmark::kMillisecond);

void IncludeAll(benchmark::State& state)
{
    const int stations = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        ListConnected(*window, stations);
        state.ResumeTiming();
        window->IncAllBtnClick(nullptr);
        QCoreApplication::processEvents();
    }
    if (window->DstList->ItemCount() != stations)
        state.SkipWithError("stations missing from Working Stations");
}
BENCHMARK(IncludeAll)->Arg(kFewStations)->Arg(kManyStations)->Unit(benchmark::kMillisecond);

// Keeps each case's time per iteration, in milliseconds, by name: the
// median when the run is repeated.
class Recorder : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> milliseconds;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration ? run.repetitions <= 1 : run.aggregate_name == "median")
                milliseconds[run.run_name.str()] = run.GetAdjustedRealTime();
    }
};

void PrintRatio(const Recorder& recorder, const std::string& name, const char* figure)
{
    const auto time = [&](int stations) {
        const auto found = recorder.milliseconds.find(name + "/" + std::to_string(stations));
        return found == recorder.milliseconds.end() ? 0.0 : found->second;
    };
    const double few = time(kFewStations);
    const double many = time(kManyStations);
    if (few > 0 && many > 0)
        std::printf("%-34s %10.3f ms %10.3f ms %8.1f   goal <= 12 (linear: 10)\n", figure, many, few, many / few);
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QApplication application(argc, argv);
    platform::TApplication talvex;
    talvex.Title = "TALVEX_Log_Server";
    talvex.OnException = [](const std::exception& e) { std::fprintf(stderr, "error: %s\n", e.what()); };
    benchmark::Initialize(&argc, argv);

    TfmServer form;
    form.show();
    form.StopBtnClick(nullptr);  // the storms need no socket: the port is free again
    window = &form;

    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    std::printf("\n%-34s %13s %13s %8s\n", "figure", "5,000", "500", "ratio");
    PrintRatio(recorder, "CloseStorm", "close storm (disconnect handler)");
    PrintRatio(recorder, "IncludeAll", "\">>\" over Active connect");
    benchmark::Shutdown();
    return 0;
}
