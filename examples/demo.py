"""Shows what the SDK offers: its classes, functions and a few conversions."""

import logging

logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")

import corvane_sdk as sdk  # noqa: E402


def main() -> None:
    classes = [n for n in sdk.__all__ if isinstance(getattr(sdk, n), type)]
    functions = [n for n in sdk.__all__ if n not in classes]
    print(f"corvane_sdk {sdk.__version__}: {len(classes)} classes, {len(functions)} functions")
    print("classes:", ", ".join(classes))
    print("functions:", ", ".join(functions))
    for rate in (sdk.EegSampleRate.Hz250, sdk.EegSampleRate.Hz4000, sdk.EegSampleRate.Hz16000):
        print(f"{rate!r} = {sdk.get_eeg_sample_rate_value(rate)} Hz")
    info = sdk.DeviceInfo("EEG-1", "M2", "SN42", "1.0.3", "2025-01-01", "abc123")
    print(repr(info))


if __name__ == "__main__":
    main()
