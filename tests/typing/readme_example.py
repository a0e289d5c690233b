import corvane_smi_py as smi

smi.init()
print("driver", smi.driver_info())
for dev in smi.list_devices():
    info = dev.device_info()
    print(info.index(), info.name(), info.arch(), info.bdf(), dev.power_consumption(), "W")
