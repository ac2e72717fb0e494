// Storage for the property keys the Core Audio code reads (the endpoint's
// friendly name). Windows headers only declare them unless INITGUID comes
// first, and one translation unit of the module has to define them.
#include <initguid.h>

#include <mmdeviceapi.h>

#include <functiondiscoverykeys_devpkey.h>
