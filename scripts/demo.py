"""Demo of the kelp_v2_cpp module: what the build runs on."""
import kelp_v2_cpp


def main() -> None:
    print(kelp_v2_cpp.__doc__)
    for key, value in kelp_v2_cpp.runtime_info().items():
        print(f"  {key:22} {value}")


if __name__ == "__main__":
    main()
