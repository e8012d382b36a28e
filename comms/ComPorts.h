#pragma once
// The serial ports of the machine under the names the program shows and
// stores: "COM1", "COM2", ... Each device keeps its number once it has one,
// so a stored "COMPort" setting goes on naming the same line after devices
// come and go.
#include <string>
#include <vector>

// Registers the serial devices present now under
// HKEY_LOCAL_MACHINE\Hardware\DeviceMap\SerialComm (value: device path, data:
// "COM<n>"). Devices named in QUORVIX_SERIAL_PORTS (separated by ':') come
// first, then /dev/ttyS*, /dev/ttyUSB* and /dev/ttyACM* in name order; a
// device seen before keeps its number, a new one takes the lowest free.
void RefreshComPortMap();

// The sorted list of registered ports: "COM3" with fullNames, "3" without;
// "None" first when includeNone. Empty when no port is registered.
std::vector<std::string> GetComPortList(bool includeNone, bool fullNames);

// Device path of port COM<number>, "" when there is none.
std::string ComPortDevice(int number);
