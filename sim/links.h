// The wires between the chip's models and the devices outside it.
#pragma once
#include <cstdint>
#include <functional>

#include "clock.h"

namespace sim {

// Interrupt request lines into the interrupt controller.
class IrqSink {
public:
    virtual ~IrqSink() = default;
    virtual void set_line(int source, bool level) = 0;
};

// What the core asks the interrupt controller.
class IrqSource {
public:
    virtual ~IrqSource() = default;
    virtual bool irq_asserted() const = 0;  // an enabled IRQ source is pending
};

// A serial line carries whole frames. A frame is handed over at the moment
// its stop bit ends, together with the sender's bit time; a receiver whose
// own bit time differs by more than the tolerance sees a framing error.
constexpr double kSerialTolerance = 0.03;

inline bool serial_rates_match(Ticks sender_bit, Ticks receiver_bit)
{
    double a = static_cast<double>(sender_bit), b = static_cast<double>(receiver_bit);
    return a > 0 && b > 0 && (a > b ? a - b : b - a) <= kSerialTolerance * b;
}

// The far end of a UART: a device that receives what the UART sends.
class SerialPeer {
public:
    virtual ~SerialPeer() = default;
    virtual void on_frame(uint8_t byte, Ticks bit_time) = 0;
    // UART1 only: the UART's RTS output changed (true = asserted, send on).
    virtual void on_rts(bool asserted) { (void)asserted; }
};

// The UART side offered to a peer.
class SerialPort {
public:
    virtual ~SerialPort() = default;
    // A frame from the peer is complete now.
    virtual void receive_frame(uint8_t byte, Ticks bit_time) = 0;
    // UART1 only: the peer drives CTS (true = asserted, the UART may send).
    virtual void set_cts(bool asserted) { (void)asserted; }
    virtual bool rts_asserted() const { return true; }
    // The UART's current bit time in ticks (for peers that follow it).
    virtual Ticks bit_time() const = 0;
};

// SPI: the SSP exchanges one frame with the slave when the frame's last bit
// has been clocked. The slave sees chip select through a pin listener.
class SpiSlave {
public:
    virtual ~SpiSlave() = default;
    virtual uint8_t exchange(uint8_t mosi) = 0;
};

// Port 0 pins seen from outside. A listener hears every drive of an output
// pin (a write that sets or clears it, changed or not) with the level after
// it; listeners that care about changes only compare with the last level.
class PinListener {
public:
    virtual ~PinListener() = default;
    virtual void on_pin(int pin, bool level, Ticks when) = 0;
};

// Inputs that devices drive from outside (switches, card detect). Undriven
// inputs read high (pull-ups).
class PinInput {
public:
    virtual ~PinInput() = default;
    virtual void drive_input(int pin, bool level) = 0;
};

}  // namespace sim
