// Reading the devices: each device's readings in a fixed order, on the
// calling thread, or the whole machine concurrently under a deadline.
#include <algorithm>
#include <deque>
#include <thread>

#include "sample.hpp"
#include "sysfs.hpp"

namespace tarvina {

static DeviceState device_state(const smi::Device& device) {
    if (!smi::is_driver_bound(device.bdf)) return DeviceState::Disabled;
    return smi::liveness(device) ? DeviceState::Alive : DeviceState::Unresponsive;
}

// Every reading of a device in the order it is taken: a name for messages,
// the field it fills and how to take it.
template <class Visit>
static void visit_readings(DeviceSample& s, const smi::Device& d, const smi::DevListing& listing, Visit&& visit) {
    visit("state", s.state, [&] { return device_state(d); });
    visit("firmware version", s.firmware_version, [&] { return smi::firmware_version(d); });
    visit("driver version", s.driver_version, [&] { return smi::driver_version(d); });
    visit("major", s.major, [&] { return smi::major(d); });
    visit("minor", s.minor, [&] { return smi::minor(d); });
    visit("device files", s.device_files, [&] { return smi::device_files(d, listing); });
    visit("core status", s.core_status, [&] { return smi::core_status(d, listing); });
    visit("core clocks", s.core_frequency_mhz, [&] { return smi::core_frequency(d, listing); });
    visit("governor", s.governor, [&] { return smi::governor_profile(d); });
    visit("throttle reason", s.throttle, [&] { return smi::throttle_reason(d); });
    visit("temperature", s.temperature, [&] { return smi::device_temperature(d); });
    visit("power", s.power_watts, [&] { return smi::power_consumption(d); });
    visit("power limit", s.power_limit_mw, [&] { return smi::power_limit(d); });
    visit("counters", s.counters, [&] { return smi::performance_counter(d, listing); });
    visit("memory", s.memory, [&] { return smi::memory_usage(d, listing); });
    visit("pcie", s.pcie, [&] { return smi::pcie_info(d); });
}

static DeviceSample unread(const smi::Device& device, std::size_t index) {
    return DeviceSample{
        .device = device,
        .index = index,
        .utilization_percent = std::unexpected(smi::SmiError::unexpected_value("utilization not measured")),
    };
}

DeviceSample sample_device(const smi::Device& device, std::size_t index, const smi::DevListing& listing) {
    DeviceSample sample = unread(device, index);
    visit_readings(sample, device, listing, [](std::string_view, auto& field, auto read) { field = read(); });
    return sample;
}

// The threads that read devices at once in one sampling: one per processor
// (reading sysfs is work for the processor, so more would only contend),
// but two at least, so that one stuck device does not hold up the rest.
static std::size_t reader_threads() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
}

// Marks a reading that was not taken by the deadline.
template <class T>
static void mark_timed_out(Result<T>& field, const smi::SmiError& error) {
    field = std::unexpected(error);
}

static void mark_timed_out(DeviceState& state, const smi::SmiError&) {
    state = DeviceState::Unresponsive;  // it does not answer
}

// The device's readings as they stand: those taken so far, and the rest
// timed out, named after the reading in progress.
static DeviceSample as_it_stands(Task<DeviceSample>& task) {
    const std::lock_guard lock(task.mutex);
    DeviceSample sample = task.value;
    if (task.done) return sample;
    const auto error = timed_out(task.timeout_s, task.reading.empty() ? "waiting for a thread"
                                                                : std::string("reading ") + std::string(task.reading));
    std::size_t step = 0;
    visit_readings(sample, sample.device, smi::DevListing{}, [&](std::string_view, auto& field, auto) {
        if (step++ >= task.steps) mark_timed_out(field, error);
    });
    if (!sample.utilization_percent && task.reading == "counters") sample.utilization_percent = std::unexpected(error);
    return sample;
}

// On a reader thread: takes the device's readings one by one, each stored
// under the task's lock as it comes, so a caller whose deadline passes
// shows what was read.
static void read_device(Task<DeviceSample>& task, const smi::DevListing& listing, double interval_s) {
    const smi::Device device = task.value.device;
    CounterSnapshot baseline;
    const auto begin = [&](std::string_view reading) {
        const std::lock_guard lock(task.mutex);
        task.reading = reading;
    };
    if (interval_s > 0) {
        begin("counters");
        baseline.emplace(device.bdf, smi::performance_counter(device, listing));
        wait_seconds(interval_s);
    }
    visit_readings(task.value, device, listing, [&](std::string_view reading, auto& field, auto read) {
        begin(reading);
        auto value = read();
        const std::lock_guard lock(task.mutex);
        field = std::move(value);
        ++task.steps;
    });
    const std::lock_guard lock(task.mutex);
    if (interval_s > 0) measure_utilization(task.value, baseline);
    task.reading = "";
    task.done = true;
    task.finished.notify_all();
}

template <class T>
static bool finished(Task<T>& task) {
    const std::lock_guard lock(task.mutex);
    return task.done;
}

static Enumeration enumerate(bool list_functions) {
    Enumeration found{.devices = smi::list_devices()};
    // One listing of the device files serves every device of this sampling.
    found.listing = smi::list_device_dir();
    found.disabled = smi::list_disabled_devices();
    if (list_functions) found.functions = smi::list_pci_devices();
    return found;
}

// The listing of the machine: one in flight is waited for and shared, one
// that has outlived its timeout fails at once, and otherwise a new one runs
// on a thread of its own.
static Result<Enumeration> enumeration(Readers& readers, const SampleRequest& request) {
    std::unique_lock readers_lock(readers.mutex);
    auto task = readers.enumeration;
    if (!task || finished(*task)) {
        task = readers.enumeration = std::make_shared<Task<Enumeration>>();
        task->started = monotonic_now();
        task->timeout_s = request.deadline.timeout_s;
        run_detached([task, list = request.list_functions] {
            Enumeration found = enumerate(list);
            const std::lock_guard lock(task->mutex);
            task->value = std::move(found);
            task->done = true;
            task->finished.notify_all();
        });
    }
    readers_lock.unlock();
    std::unique_lock lock(task->mutex);
    if (!task->done && (stuck(task->started, task->timeout_s) || !wait_for(*task, lock, request.deadline)))
        return std::unexpected(timed_out(task->timeout_s, "reading the device list"));
    return task->value;
}

// The jobs of one sampling that no thread has taken yet.
struct Jobs {
    std::mutex mutex;
    std::deque<std::shared_ptr<Task<DeviceSample>>> waiting;
};

static void run_jobs(const std::shared_ptr<Jobs>& jobs, const std::shared_ptr<const Enumeration>& found,
                     double interval_s) {
    for (;;) {
        std::shared_ptr<Task<DeviceSample>> task;
        {
            const std::lock_guard lock(jobs->mutex);
            if (jobs->waiting.empty()) return;
            task = std::move(jobs->waiting.front());
            jobs->waiting.pop_front();
        }
        read_device(*task, found->listing, interval_s);
    }
}

Result<MachineSample> sample_machine(Readers& readers, const SampleRequest& request) {
    MachineSample sample{.taken = monotonic_now()};
    const auto found = std::make_shared<const Enumeration>(TRY(enumeration(readers, request)));
    const auto& devices = TRY(found->devices);

    // Each device's task: one in flight from an earlier sampling, or a new one.
    auto jobs = std::make_shared<Jobs>();
    std::vector<std::shared_ptr<Task<DeviceSample>>> tasks;
    {
        const std::lock_guard lock(readers.mutex);
        for (std::size_t i = 0; i < devices.size(); ++i) {
            if (request.only && devices[i].bdf != *request.only) continue;
            auto& task = readers.devices[devices[i].bdf];
            if (!task || finished(*task)) {
                task = std::make_shared<Task<DeviceSample>>();
                task->started = sample.taken;
                task->timeout_s = request.deadline.timeout_s;
                task->value = unread(devices[i], i);
                jobs->waiting.push_back(task);
            }
            tasks.push_back(task);
        }
    }
    const std::size_t threads = std::min(reader_threads(), jobs->waiting.size());
    for (std::size_t i = 0; i < threads; ++i)
        run_detached([jobs, found, interval = request.utilization_interval_s] { run_jobs(jobs, found, interval); });

    for (const auto& task : tasks) {
        std::unique_lock lock(task->mutex);
        if (!task->done && !stuck(task->started, task->timeout_s)) wait_for(*task, lock, request.deadline);
    }
    // Jobs no thread took in time are dropped: the next sampling starts them
    // afresh instead of finding them in flight.
    std::deque<std::shared_ptr<Task<DeviceSample>>> dropped;
    {
        const std::lock_guard lock(jobs->mutex);
        dropped.swap(jobs->waiting);
    }
    {
        // Only readings still in flight are kept, for the next sampling.
        const std::lock_guard lock(readers.mutex);
        std::erase_if(readers.devices, [&](const auto& entry) {
            return std::ranges::find(dropped, entry.second) != dropped.end() || finished(*entry.second);
        });
    }
    for (const auto& task : tasks) sample.devices.push_back(as_it_stands(*task));
    sample.disabled = found->disabled;
    if (sample.disabled) {
        // A listed device that lost its driver is shown as a device, once.
        std::erase_if(*sample.disabled, [&](const smi::PciDevice& function) {
            return std::ranges::any_of(devices, [&](const smi::Device& d) { return d.bdf == function.bdf; });
        });
    }
    sample.functions = found->functions;
    return sample;
}

}  // namespace tarvina
