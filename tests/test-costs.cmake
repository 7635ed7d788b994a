# Run by ctest once the test lists are discovered. Tests of many seconds each (decoding every
# format, resampling against sox, whole inboxes, long recordings, the walks in real windows)
# get a cost, so that a parallel run starts them first instead of ending on one of them.
set(quillbay_long_tests
  AudioFile.DecodesEveryAcceptedFormatWithItsLengthAndRate
  Waveform.BarsOfAudioFilesAgreeWithAnIndependentDecode
  IngestRecordings.FilesEveryFormatOfAFullInboxOnce
  ConverterTest.FilesMatchSoxVeryHighQualityResampling
  AssetWriter.FragmentsComeEveryFiveSecondsAndEachStartsOnAKeyFrame
  AudioSourceFactoryTest.ConvertsOtherAudioIntoAPrivateTemporaryFile
  OnboardingWalkRun.EverySectionPassesOverTheRealWalkThroughAndTheUsersPreferencesStayUntouched
  OnboardingWalkBrokenResume.ARelaunchThatResumesAtTheWrongStepFailsTheResume
  OnboardingWalkPointer.WithThePointerEveryScenarioIsWalkedByClicksToo)
foreach(test IN LISTS quillbay_long_tests)
  if(NOT QUILLBAY_TEST_SUITES)
    set_tests_properties(${test} PROPERTIES COST 100)
    continue()
  endif()
  # Registered by suite (cmake/test-suites.cmake): the suite that holds the test.
  string(REGEX REPLACE "\\..*$" "" suite "${test}")
  foreach(name IN LISTS QUILLBAY_TEST_SUITES)
    if(name MATCHES "^[^.]+\\.${suite}$")
      math(EXPR cost "${tests_of_${name}} + 100")
      set_tests_properties(${name} PROPERTIES COST ${cost})
    endif()
  endforeach()
endforeach()
