#include "bench/detection_quality/signal.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavrel::bench {

std::uint64_t seedFrom(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

double Random::gaussian() {
    // 1 - uniform() lies in (0, 1], so the logarithm is finite.
    const double r = std::sqrt(-2.0 * std::log(1.0 - uniform()));
    return r * std::cos(2.0 * std::numbers::pi * uniform());
}

const char* noiseColourName(NoiseColour colour) {
    switch (colour) {
        case NoiseColour::White:
            return "white";
        case NoiseColour::Pink:
            return "pink";
        case NoiseColour::Brown:
            return "brown";
        case NoiseColour::Blue:
            return "blue";
        case NoiseColour::Hum:
            return "hum";
    }
    return "unknown";
}

double rmsOf(const std::vector<float>& samples) {
    if (samples.empty()) {
        return 0.0;
    }
    double sum = 0.0;
    for (const float x : samples) {
        sum += static_cast<double>(x) * x;
    }
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

float peakOf(const std::vector<float>& samples) {
    float peak = 0.0f;
    for (const float x : samples) {
        peak = std::max(peak, std::fabs(x));
    }
    return peak;
}

double dbToGain(double db) {
    return std::pow(10.0, db / 20.0);
}

namespace {

// Unscaled noise of the colour; its level is set afterwards.
std::vector<double> colouredNoise(NoiseColour colour, std::size_t count, Random& random) {
    std::vector<double> out(count);
    switch (colour) {
        case NoiseColour::White:
            for (double& x : out) {
                x = random.gaussian();
            }
            break;
        case NoiseColour::Pink: {
            // Paul Kellet's filter: -3 dB per octave within 0.05 dB over the
            // audible range.
            double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
            for (double& x : out) {
                const double w = random.gaussian();
                b0 = 0.99886 * b0 + w * 0.0555179;
                b1 = 0.99332 * b1 + w * 0.0750759;
                b2 = 0.96900 * b2 + w * 0.1538520;
                b3 = 0.86650 * b3 + w * 0.3104856;
                b4 = 0.55000 * b4 + w * 0.5329522;
                b5 = -0.7616 * b5 - w * 0.0168980;
                x = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
                b6 = w * 0.115926;
            }
            break;
        }
        case NoiseColour::Brown: {
            // Integrated white noise; the leak keeps it from wandering off
            // (a corner near 40 Hz, below which a room's rumble is flat).
            double y = 0.0;
            for (double& x : out) {
                y = 0.995 * y + random.gaussian();
                x = y;
            }
            break;
        }
        case NoiseColour::Blue: {
            // Differentiated white noise: +6 dB per octave, a hiss.
            double last = random.gaussian();
            for (double& x : out) {
                const double w = random.gaussian();
                x = w - last;
                last = w;
            }
            break;
        }
        case NoiseColour::Hum:
            // The floor only; makeNoise adds the hum.
            return colouredNoise(NoiseColour::Pink, count, random);
    }
    return out;
}

// Mains hum with its harmonics over the (pink) floor, as a room with a fan
// and a transformer sounds. 50 Hz fits a whole number of periods into any
// length of whole hundredths of a second, so a loop of such a length joins.
void addHum(std::vector<double>& floor, Random& random) {
    double sum = 0.0;
    for (const double v : floor) {
        sum += v * v;
    }
    const double floorRms =
        std::sqrt(sum / static_cast<double>(std::max<std::size_t>(floor.size(), 1)));
    const double phase = random.uniform(0.0, 2.0 * std::numbers::pi);
    for (std::size_t i = 0; i < floor.size(); ++i) {
        const double t = static_cast<double>(i) / kBenchSampleRate;
        double hum = 0.0;
        for (int h = 1; h <= 5; ++h) {
            hum += std::sin(2.0 * std::numbers::pi * 50.0 * h * t + phase * h) / h;
        }
        floor[i] = hum + (floorRms > 0.0 ? floor[i] / floorRms * 0.5 : 0.0);
    }
}

}  // namespace

std::vector<float> makeNoise(NoiseColour colour, double rmsDbfs, std::size_t count,
                             std::uint64_t seed, bool loopable) {
    Random random(seed);
    // A loop is made seamless by cross-fading an extra stretch at the end into
    // the start with equal power (the two stretches are unrelated noise).
    const std::size_t fade = loopable ? std::min<std::size_t>(count / 4, 24000) : 0;
    std::vector<double> raw = colouredNoise(colour, count + fade, random);
    for (std::size_t i = 0; i < fade; ++i) {
        const double a = (static_cast<double>(i) + 0.5) / static_cast<double>(fade);
        const double angle = a * std::numbers::pi / 2.0;
        raw[i] = raw[i] * std::sin(angle) + raw[count + i] * std::cos(angle);
    }
    raw.resize(count);
    if (colour == NoiseColour::Hum) {
        addHum(raw, random);
    }

    double sum = 0.0;
    double mean = 0.0;
    for (const double x : raw) {
        mean += x;
    }
    mean /= static_cast<double>(std::max<std::size_t>(count, 1));
    for (const double x : raw) {
        sum += (x - mean) * (x - mean);
    }
    const double rms = std::sqrt(sum / static_cast<double>(std::max<std::size_t>(count, 1)));
    const double gain = rms > 0.0 ? dbToGain(rmsDbfs) / rms : 0.0;
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<float>((raw[i] - mean) * gain);
    }
    return out;
}

}  // namespace tavrel::bench
