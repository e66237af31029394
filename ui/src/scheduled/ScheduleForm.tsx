// Placeholder until the scheduled-order form lands; its owner replaces this file. It fills the
// body of its tab in the frame's tabbed section.
export function ScheduleForm() {
  return <div className="placeholder-body" data-testid="schedule-form" />;
}

export default ScheduleForm;
